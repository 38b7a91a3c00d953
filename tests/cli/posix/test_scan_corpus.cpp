// varnoq-scan -r over the corpus of real documents, as a user would run it:
// the corpus holds no malware, so nothing is FOUND with the shipped
// signatures (the engine's own corpus test lists heuristic findings, of
// which there are none).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/posix/scanner_process.h"
#include "testing/corpus.h"
#include "tests/support/required.h"

namespace {

TEST(ScanCorpus, NothingFoundInTheCorpus) {
    namespace corpus = varnoq::test::corpus;
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    const auto scratch = std::filesystem::path(::testing::TempDir()) / ("scan-corpus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const auto run = varnoq::test::runScanner({"-r", "-i", corpus::corpusDir().string()}, scratch);
    std::filesystem::remove_all(scratch);
    // 0 nothing found, or 2 because damaged documents are errors; never 1.
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.exitCode << "\n" << run.err;
    EXPECT_FALSE(run.mentions(" FOUND")) << run.out;
    EXPECT_TRUE(run.mentions("Infected files: 0")) << run.out;
}

}  // namespace
