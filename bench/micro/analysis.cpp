// The extraction steps of the probes: MS-OVBA decompression of a module's
// source, zlib inflation of a PowerPoint embedded storage and the walk over
// a "PowerPoint Document" stream that inflates every storage in it. Inputs
// are built with the test-support builders (clean VBA code, a compound file
// with a VBA project as the embedded storage).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formats/powerpoint/powerpoint.h"
#include "formats/vba/vba_project.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "testing/test_documents.h"
#include "testing/vba_project_builder.h"

namespace {

std::string vbaSource(std::size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    std::string s = "Attribute VB_Name = \"Module1\"\r\nOption Explicit\r\n\r\n";
    while (s.size() < size) {
        s += "Sub Update" + std::to_string(rng() % 1000) + "()\r\n    Dim total As Double\r\n";
        s += "    For i = 1 To " + std::to_string(rng() % 200) + "\r\n";
        s += "        total = total + Cells(i, " + std::to_string(rng() % 9) + ").Value\r\n";
        s += "    Next i\r\n    Range(\"B" + std::to_string(rng() % 99) + "\").Value = total\r\nEnd Sub\r\n\r\n";
    }
    s.resize(size);
    return s;
}

void BM_DecompressModuleSource(benchmark::State &state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const varnoq::test::ModuleStream module = varnoq::test::buildModuleStream(vbaSource(size), 2048);
    uint64_t produced = 0;
    for (auto _ : state) {
        auto text = varnoq::decompressModuleSource(module.bytes.data(), static_cast<uint32_t>(module.bytes.size()),
                                                   module.sourceOffset);
        if (!text) {
            state.SkipWithError("no text");
            return;
        }
        produced += text->length();
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_DecompressModuleSource)->Arg(4 << 10)->Arg(32 << 10)->Arg(256 << 10);

// An embedded storage as PowerPoint writes one: a compound file holding a
// VBA project, padded with slide data to the wanted size.
std::vector<uint8_t> storageBytes(std::size_t size) {
    varnoq::test::CfbBuilder b;
    const varnoq::test::ModuleStream module = varnoq::test::buildModuleStream(vbaSource(size / 4), 256);
    auto vba = b.addStorage(b.root(), u"VBA");
    b.addStream(vba, u"Module1", module.bytes);
    b.addPatternStream(b.root(), u"Slides", static_cast<uint32_t>(size / 2), 3);
    return b.build();
}

void BM_InflateStorage(benchmark::State &state) {
    const std::vector<uint8_t> packed = varnoq::test::zlibCompress(storageBytes(static_cast<std::size_t>(state.range(0))));
    uint64_t produced = 0;
    for (auto _ : state) {
        varnoq::MemoryCursor cursor(packed.data(), static_cast<int32_t>(packed.size()));
        varnoq::ByteBuffer out;
        if (!varnoq::inflateStorage(cursor, out, static_cast<uint32_t>(packed.size()))) {
            state.SkipWithError("inflation failed");
            return;
        }
        produced += out.length();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_InflateStorage)->Arg(16 << 10)->Arg(256 << 10)->Arg(2 << 20);

// A stream of slide records with `storages` embedded storages among them.
void BM_CollectPowerPointStorages(benchmark::State &state) {
    varnoq::test::PptBuilder ppt;
    std::vector<uint8_t> atom(2000, 0x41);
    const std::vector<uint8_t> storage = storageBytes(32 << 10);
    for (int64_t i = 0; i < state.range(0); ++i) {
        ppt.record(0x0FA0, atom);
        ppt.container(0x03EE, std::vector<uint8_t>(600, 0x20));
        ppt.storage(storage);
    }
    const std::vector<uint8_t> &stream = ppt.bytes();
    uint64_t produced = 0;
    for (auto _ : state) {
        auto storages = varnoq::collectPowerPointStorages(stream.data(), static_cast<uint32_t>(stream.size()));
        for (const auto &s : storages) produced += s.length();
        benchmark::DoNotOptimize(storages.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_CollectPowerPointStorages)->Arg(1)->Arg(10)->Arg(80);

}  // namespace
