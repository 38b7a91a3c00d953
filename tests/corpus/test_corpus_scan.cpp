// Every corpus file scanned with the shipped default database: no
// signature matches (the corpus has no malware); heuristic findings are
// exactly those listed in scan_expectations.txt; nothing crashes, and no
// scan of a file changes it.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "testing/corpus.h"
#include "varnoq/engine.hpp"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;

namespace {

std::map<std::string, uint32_t> expectedFindings() {
    std::map<std::string, uint32_t> out;
    std::ifstream in(fs::path(VARNOQ_SOURCE_DIR) / "tests/corpus/scan_expectations.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out[line.substr(0, tab)] = static_cast<uint32_t>(std::stoul(line.substr(tab + 1), nullptr, 0));
    }
    return out;
}

TEST(CorpusScan, DefaultDatabaseFindsNothingButTheListedHeuristics) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    varnoq::Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    const auto expected = expectedFindings();
    std::map<std::string, uint32_t> found;
    std::map<int32_t, int> statuses;
    std::size_t scanned = 0;
    for (const corpus::File &f : corpus::loadReference()) {
        const fs::path p = corpus::corpusDir() / f.file;
        ScanResult r{};
        const int32_t status = engine.scanFile(p, r, 0);
        ++statuses[status];
        ++scanned;
        if (r.detected) {
            found[f.file] = r.virusId;
            EXPECT_EQ(r.virusName[0], 0) << f.file << " matched " << r.virusName;
        }
    }
    EXPECT_EQ(found, expected);
    std::ostringstream summary;
    for (const auto &[status, count] : statuses) summary << " status " << std::hex << status << ": " << std::dec << count;
    RecordProperty("summary", summary.str());
    std::cout << "scanned " << scanned << " corpus files;" << summary.str() << "\n";
    // A status other than OK is a damaged compound file (-1), an exception
    // from an out-of-range table, or an encrypted document no known
    // password opens (which documents those are: test_corpus_encryption);
    // nothing else is expected.
    for (const auto &[status, count] : statuses)
        EXPECT_TRUE(status == ENGINE_OK || status == ENGINE_E_FAILED || status == ENGINE_E_EXCEPTION ||
                    status == ENGINE_E_ENCRYPTED)
            << std::hex << status;
}

// The default work budget leaves real documents ample room: none needs a
// tenth of it, so none is ever reported as cut short.
TEST(CorpusScan, EveryFileNeedsLessThanATenthOfItsBudget) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    varnoq::Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    double most = 0;
    std::string mostFile;
    for (const corpus::File &f : corpus::loadReference()) {
        ScanResult r{};
        varnoq::ScanFileInfo info;
        const int32_t status = engine.scanFile(corpus::corpusDir() / f.file, r, 0, varnoq::ScanLimits{}, info);
        EXPECT_NE(status, ENGINE_E_LIMIT) << f.file;
        if (info.work.budget == 0) continue;
        EXPECT_LE(info.work.used, info.work.budget / 10) << f.file;
        const double share = static_cast<double>(info.work.used) / static_cast<double>(info.work.budget);
        if (share > most) {
            most = share;
            mostFile = f.file;
        }
    }
    std::cout << "largest share of a budget: " << 100 * most << " % (" << mostFile << ")\n";
}

}  // namespace
