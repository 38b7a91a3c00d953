// varnoq-scan on package test viruses: the JSON line names the member and
// the stream, --clean rebuilds what it can, and says why not where it cannot
// (the file then stays as it was).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/posix/scanner_process.h"
#include "testing/package_documents.h"
#include "testing/test_virus_strings.h"

namespace fs = std::filesystem;
using varnoq::test::runScanner;
using varnoq::test::ScanRun;

namespace {

// Each row pairs a document builder with what the scanner must say about the result, and one loop
// runs them all. The loop writes the document, scans it with --clean and checks the JSON line. It
// then checks the file itself: a cleaned one must pass a second scan, and one that could not be
// cleaned must hold its first bytes.
struct Case {
    const char *file;
    std::vector<uint8_t> (*build)();
    const char *member;
    const char *stream;  // empty: no "stream" key
    bool cleaned;
};

std::vector<uint8_t> docm() {
    return varnoq::test::docmDocument("Sub AutoOpen()\r\n    ' " + std::string(varnoq::test::kTestStringVbaSource) +
                                      "\r\nEnd Sub\r\n");
}
std::vector<uint8_t> xlsb() { return varnoq::test::xlsbWorkbook(varnoq::test::kTestStringMacroSheet); }

const Case kCases[] = {
    {"report.docm", &docm, "word/vbaProject.bin", "VBA/Module1", true},
    {"book.xlsb", &xlsb, "xl/macrosheets/sheet1.bin", "", false},
};

TEST(ScanPackages, JsonNamesTheMemberAndCleanRebuildsOrSaysWhyNot) {
    ASSERT_TRUE(fs::exists(varnoq::test::scannerPath())) << varnoq::test::scannerPath();
    varnoq::test::TempFolder temp;
    for (const Case &c : kCases) {
        const fs::path file = temp.path() / c.file;
        const std::vector<uint8_t> bytes = c.build();
        varnoq::test::writeFile(file, bytes);
        const ScanRun run = runScanner({"--json", "--no-summary", "--clean", file.string()}, temp.path());
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        // An assertion, because lines[0] is read next. With --no-summary the file's line is the
        // only one.
        ASSERT_EQ(run.lines.size(), 1u) << run.out;
        const auto j = nlohmann::json::parse(run.lines[0]);
        EXPECT_EQ(j["status"], "found") << c.file;
        EXPECT_EQ(j["member"], c.member) << c.file;
        // A missing key is read as an empty string, which is what the book.xlsb row expects.
        EXPECT_EQ(j.contains("stream") ? j["stream"].get<std::string>() : std::string(), c.stream) << c.file;
        EXPECT_EQ(j["cleaned"], c.cleaned) << c.file;
        if (c.cleaned) {
            const ScanRun again = runScanner({"--no-summary", file.string()}, temp.path());
            EXPECT_EQ(again.exitCode, 0) << again.out;
        } else {
            // value() gives the empty default when the key is missing, so a missing message fails
            // just as an empty one does.
            EXPECT_FALSE(j.value("message", std::string()).empty()) << c.file;
            EXPECT_EQ(varnoq::test::readFile(file), bytes) << c.file;
        }
    }
}

}  // namespace
