// matchSignatures over spans of 1 KiB to 1 MiB against one group of
// 10 to 100,000 entries with random anchors: the cost of a span must not
// grow with the number of entries. The linear walk over every entry is
// measured beside it for the smaller groups.
//
// Entries: one to three sub-signatures over random 12..48-byte patterns,
// placed like real signatures: 40 % anywhere in the first 64 KiB (offset 0,
// slack 65535, as the shipped signatures), 40 % near an offset anywhere in
// the first MiB (slack up to 1,024), 20 % at an exact offset in the first
// 64 KiB. Spans: random bytes (every position a different four-byte value,
// the filter's worst case) or VBA-like text; no entry matches them, which
// is the common case of a clean document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/byte_buffer.h"
#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_match.h"
#include "engine/signatures/signature_index.h"

namespace {

using varnoq::ScanContext;
using varnoq::matchSignatures;
using varnoq::SignatureEntry;
using varnoq::SignatureList;
using varnoq::SubSignature;

SubSignature randomSub(std::mt19937_64 &rng) {
    std::vector<uint8_t> pattern(std::uniform_int_distribution<std::size_t>(12, 48)(rng));
    for (auto &b : pattern) b = static_cast<uint8_t>(rng());
    SubSignature s;
    s.length = static_cast<uint16_t>(pattern.size());
    s.anchor = varnoq::le32(pattern.data());
    s.crc = static_cast<uint32_t>(crc32(0, pattern.data(), static_cast<uInt>(pattern.size())));
    const uint32_t kind = static_cast<uint32_t>(rng() % 10);
    if (kind < 4) {
        s.offset = 0;
        s.slack = 65535;
    } else if (kind < 8) {
        s.offset = static_cast<uint32_t>(rng() % (1u << 20));
        s.slack = static_cast<uint16_t>(rng() % 1025);
    } else {
        s.offset = static_cast<uint32_t>(rng() % (1u << 16));
        s.slack = 0;
    }
    return s;
}

// Databases are built once per size and kept: building 100,000 entries
// for every benchmark case would dominate the run.
const SignatureList &database(std::size_t entries) {
    static std::map<std::size_t, std::unique_ptr<SignatureList>> cache;
    auto &slot = cache[entries];
    if (!slot) {
        std::mt19937_64 rng(entries);
        slot = std::make_unique<SignatureList>();
        for (std::size_t i = 0; i < entries; ++i) {
            SignatureEntry e;
            e.identifier = static_cast<uint32_t>(i);
            const std::size_t subs = 1 + rng() % 3;
            for (std::size_t k = 0; k < subs; ++k) e.subs[k] = randomSub(rng);
            slot->push_back(e);
        }
        slot->index = varnoq::SignatureIndex::build(*slot);
    }
    return *slot;
}

std::vector<uint8_t> span(std::size_t length, bool text) {
    std::mt19937_64 rng(length * 2 + (text ? 1 : 0));
    std::vector<uint8_t> s;
    s.reserve(length + 64);
    if (!text) {
        while (s.size() < length) s.push_back(static_cast<uint8_t>(rng()));
        return s;
    }
    static const char *kLines[] = {
        "    Dim total As Double\r\n", "    For i = 1 To Count\r\n", "        total = total + Cells(i, 2).Value\r\n",
        "    Next i\r\n", "End Sub\r\n\r\n", "Private Sub Document_Open()\r\n", "    Range(\"B7\").Value = total\r\n",
        "    If total > 100 Then MsgBox \"Done\"\r\n", "Attribute VB_Name = \"Module1\"\r\n"};
    while (s.size() < length) {
        const std::string line = kLines[rng() % std::size(kLines)];
        s.insert(s.end(), line.begin(), line.end());
    }
    s.resize(length);
    return s;
}

// The counters are the same in every matching benchmark (CSV needs that).
void run(benchmark::State &state, const SignatureList &list, std::size_t indexBytes) {
    state.counters["index_KiB"] = static_cast<double>(indexBytes) / 1024.0;
    state.counters["entries_KiB"] = static_cast<double>(list.size() * sizeof(SignatureEntry)) / 1024.0;
    const auto length = static_cast<std::size_t>(state.range(1));
    const std::vector<uint8_t> bytes = span(length, state.range(2) != 0);
    ScanContext context;
    for (auto _ : state) {
        const int hit = matchSignatures(bytes.data(), static_cast<uint32_t>(length), &list, context);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
    state.SetLabel(state.range(2) != 0 ? "text" : "random");
}

void BM_MatchIndexed(benchmark::State &state) {
    const SignatureList &list = database(static_cast<std::size_t>(state.range(0)));
    if (list.index == nullptr) {
        state.SkipWithError("no index");
        return;
    }
    run(state, list, list.index->memoryBytes());
}

void BM_MatchLinear(benchmark::State &state) {
    // A copy carries no index: matching walks every entry.
    static std::map<std::size_t, SignatureList> copies;
    const auto entries = static_cast<std::size_t>(state.range(0));
    auto it = copies.find(entries);
    if (it == copies.end()) {
        SignatureList copy;
        copy.assign(database(entries).begin(), database(entries).end());
        it = copies.emplace(entries, std::move(copy)).first;
    }
    run(state, it->second, 0);
}

void indexedArgs(benchmark::internal::Benchmark *b) {
    for (int64_t kind : {0, 1})
        for (int64_t entries : {10, 1000, 10000, 100000})
            for (int64_t length : {1 << 10, 16 << 10, 256 << 10, 1 << 20}) b->Args({entries, length, kind});
}

void linearArgs(benchmark::internal::Benchmark *b) {
    for (int64_t kind : {0, 1})
        for (int64_t entries : {10, 1000})
            for (int64_t length : {1 << 10, 16 << 10, 256 << 10, 1 << 20}) b->Args({entries, length, kind});
}

}  // namespace

BENCHMARK(BM_MatchIndexed)->Apply(indexedArgs)->ArgNames({"entries", "span", "text"});
BENCHMARK(BM_MatchLinear)->Apply(linearArgs)->ArgNames({"entries", "span", "text"});
