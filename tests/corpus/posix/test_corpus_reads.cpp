// Every read the byte source answers while a corpus file is scanned: where
// it starts, how much it asks for, what it returns and the bytes it
// delivers. How the bytes get from the kernel may change (a cached size, a
// read at an offset, one read of the head); this sequence may not.
// read_golden.txt holds a digest of it per file; VARNOQ_WRITE_READ_GOLDEN=PATH
// writes a new one instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <zlib.h>

#include "cfb/byte_source.h"
#include "testing/corpus.h"
#include "tests/support/required.h"
#include "varnoq/engine.hpp"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;

namespace {

struct Digest {
    uint64_t reads = 0;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the fields
    void mix(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 1099511628211ull;
        }
    }
};

void record(void *context, int64_t at, uint32_t count, int64_t result, const uint8_t *bytes) {
    auto &d = *static_cast<Digest *>(context);
    ++d.reads;
    d.mix(static_cast<uint64_t>(at));
    d.mix(count);
    d.mix(static_cast<uint64_t>(result));
    if (result > 0 && bytes != nullptr)
        d.mix(::crc32(0, bytes, static_cast<uInt>(result)));
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    for (const corpus::File &f : corpus::loadReference()) files.push_back(f.file);
    std::ifstream ooxml(corpus::corpusDir() / "reference-ooxml.jsonl");
    for (std::string line; std::getline(ooxml, line);)
        if (!line.empty()) files.push_back(nlohmann::json::parse(line).at("file").get<std::string>());
    return files;
}

}  // namespace

TEST(CorpusReads, EveryScanReadsWhatItReadBefore) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    varnoq::Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    std::map<std::string, std::string> actual;
    for (const std::string &file : corpusFiles()) {
        Digest digest;
        varnoq::ByteSource::observeReads(&record, &digest);
        ScanResult r{};
        varnoq::ScanFileInfo info;
        const int32_t status = engine.scanFile(corpus::corpusDir() / file, r, 0, info);
        varnoq::ByteSource::observeReads(nullptr, nullptr);
        std::ostringstream line;
        line << digest.reads << '\t' << std::hex << digest.hash << '\t' << status;
        actual[file] = line.str();
    }
    if (const char *out = std::getenv("VARNOQ_WRITE_READ_GOLDEN"); out != nullptr && *out != 0) {
        std::ofstream golden(out);
        for (const auto &[file, line] : actual) golden << file << '\t' << line << '\n';
        GTEST_SKIP() << "wrote " << out;
    }
    std::map<std::string, std::string> expected;
    std::ifstream in(fs::path(VARNOQ_SOURCE_DIR) / "tests/corpus/read_golden.txt");
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
    }
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto &[file, line] : actual) EXPECT_EQ(line, expected[file]) << file;
}
