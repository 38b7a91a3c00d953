// Opening a typical document and finding its VBA project: the work every
// scanned compound file costs before any probe reads a stream. The
// document is a Word file with a VBA project and the usual streams, built
// with CfbBuilder; a corpus document is measured beside it when the corpus
// is present.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cfb/compound_file.h"
#include "testing/cfb_builder.h"
#include "testing/test_documents.h"

namespace {

std::vector<uint8_t> typicalDocument() {
    std::string source = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n";
    while (source.size() < 6000) source += "    Selection.TypeText Text:=\"quarterly report\"\r\n";
    source += "End Sub\r\n";
    return varnoq::test::wordVbaDocument(source);
}

std::vector<uint8_t> corpusDocument() {
    // A Word 97 document with a VBA project, from the shared corpus.
    const std::filesystem::path path =
        std::filesystem::path(VARNOQ_CORPUS_DIR) / "apache-poi/test-data/document/SimpleMacro.doc";
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void openAndFind(benchmark::State &state, const std::vector<uint8_t> &file) {
    if (file.empty()) {
        state.SkipWithError("document not available");
        return;
    }
    for (auto _ : state) {
        varnoq::CompoundFile cf;
        if (cf.openMemory(file.data(), static_cast<uint32_t>(file.size())) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        std::vector<varnoq::DirectoryNode *> nodes;
        cf.findAll(cf.root(), u"_VBA_PROJECT", nodes);
        if (nodes.size() != 1) {
            state.SkipWithError("no VBA project found");
            return;
        }
        benchmark::DoNotOptimize(nodes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

void BM_OpenAndFindAll_Built(benchmark::State &state) { openAndFind(state, typicalDocument()); }
BENCHMARK(BM_OpenAndFindAll_Built);

void BM_OpenAndFindAll_Corpus(benchmark::State &state) { openAndFind(state, corpusDocument()); }
BENCHMARK(BM_OpenAndFindAll_Corpus);

}  // namespace
