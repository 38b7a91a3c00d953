// varnoq-scan on a file its work budget cuts short: reported as not fully
// scanned (never OK), counted in the summary, exit 0 when nothing was
// found; with --alert-exceeds-max a finding (exit 1); --json says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/limits.h"
#include "tests/cli/posix/scanner_process.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "testing/test_documents.h"

namespace fs = std::filesystem;
using varnoq::test::runScanner;
using varnoq::test::ScanRun;

namespace {

// A presentation whose one storage inflates to more than the budget of a
// document of its size.
std::vector<uint8_t> inflatingPastItsBudget() {
    varnoq::test::PptBuilder p;
    // The content is all zeros, which compress to very little, so the document stays small while
    // its storage inflates to 4 MiB (4u << 20 is 4,194,304 bytes) more than kWorkFloor. Taking the
    // size from the constant keeps the document over the floor if that is changed.
    p.storage(std::vector<uint8_t>(varnoq::limits::kWorkFloor + (4u << 20), 0), 9);
    varnoq::test::CfbBuilder b;
    b.addStream(b.root(), u"PowerPoint Document", p.bytes());
    return b.build();
}

class ScanLimitsCli : public ::testing::Test {
protected:
    // The document is built once for the whole suite because it is large to produce. SetUp writes
    // a fresh copy to disk for each test, so the shared bytes must only be read.
    static void SetUpTestSuite() { bomb_ = new std::vector<uint8_t>(inflatingPastItsBudget()); }
    static void TearDownTestSuite() {
        delete bomb_;
        bomb_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(varnoq::test::scannerPath())) << varnoq::test::scannerPath();
        root_ = temp_.path() / "root";
        fs::create_directories(root_);
        varnoq::test::writeFile(root_ / "clean.doc", varnoq::test::plainCompoundDocument());
        varnoq::test::writeFile(root_ / "bomb.ppt", *bomb_);
    }
    // Takes the arguments by value because it appends the scanned folder. The folder goes last, so
    // an option with a value, such as --max-scantime 0, keeps its value next to it.
    ScanRun scan(std::vector<std::string> args) {
        args.push_back(root_.string());
        return runScanner(args, temp_.path());
    }
    std::string at(const std::string &relative) const { return (root_ / relative).string(); }

    static std::vector<uint8_t> *bomb_;
    varnoq::test::TempFolder temp_;
    fs::path root_;
};
std::vector<uint8_t> *ScanLimitsCli::bomb_ = nullptr;

TEST_F(ScanLimitsCli, LinesSummaryAndExitCodeWithAndWithoutTheAlert) {
    // One command line with the exit code, the line for bomb.ppt and the infected count it must
    // give. The other checks in the loop hold for each row.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string line;
        std::string infected;
    };
    const Case cases[] = {
        {{"-r"}, 0, at("bomb.ppt") + ": scan limit exceeded, not fully scanned", "Infected files: 0"},
        // 0: no time bound; the work budget still holds.
        {{"-r", "--max-scantime", "0"}, 0, at("bomb.ppt") + ": scan limit exceeded, not fully scanned",
         "Infected files: 0"},
        {{"-r", "-i"}, 0, at("bomb.ppt") + ": scan limit exceeded, not fully scanned", "Infected files: 0"},
        {{"-r", "--alert-exceeds-max"}, 1, at("bomb.ppt") + ": Heuristics.Limits.Exceeded FOUND", "Infected files: 1"},
        // Nothing to clean: the file is left as it is.
        {{"-r", "--alert-exceeds-max", "--clean"}, 1, at("bomb.ppt") + ": Heuristics.Limits.Exceeded FOUND",
         "Infected files: 1"},
    };
    for (const Case &c : cases) {
        // Names the row by its last argument, so the --max-scantime row shows up as "0" in a
        // failure message.
        SCOPED_TRACE(c.args.back());
        const ScanRun run = scan(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(run.hasLine(c.line)) << run.out;
        // The OK line of clean.doc is expected unless the second argument is -i. The size test
        // comes first because the {"-r"} row has no args[1] to read.
        EXPECT_EQ(run.hasLine(at("clean.doc") + ": OK"), c.args.size() == 1 || c.args[1] != "-i") << run.out;
        EXPECT_TRUE(run.hasLine(c.infected)) << run.out;
        // The file stays in this count even in the rows where the alert turns it into a finding,
        // so there it is counted both here and as infected.
        EXPECT_TRUE(run.hasLine("Not fully scanned: 1")) << run.out;
        EXPECT_TRUE(run.hasLine("Scanned files: 2")) << run.out;
        EXPECT_TRUE(run.hasLine("Errors: 0")) << run.out;
        // The rows share one file on disk, so a change made by one run would also spoil the rows
        // after it. The comparison matters most for the row with --clean.
        EXPECT_EQ(varnoq::test::readFile(root_ / "bomb.ppt"), *bomb_);
    }
}

TEST_F(ScanLimitsCli, JsonCarriesTheReason) {
    for (const bool alert : {false, true}) {
        SCOPED_TRACE(alert);
        std::vector<std::string> args{"--json", "-r"};
        if (alert) args.push_back("--alert-exceeds-max");
        const ScanRun run = scan(args);
        EXPECT_EQ(run.exitCode, alert ? 1 : 0) << run.out << run.err;
        bool seen = false;
        for (const std::string &line : run.lines) {
            const auto j = nlohmann::json::parse(line);
            // The summary object must be dealt with first: it is not a file's line, and reading a
            // missing "path" key from a const JSON object is undefined.
            if (j.contains("summary")) {
                EXPECT_EQ(j["summary"]["not_fully_scanned"], 1);
                EXPECT_EQ(j["summary"]["infected_files"], alert ? 1 : 0);
                continue;
            }
            if (j["path"] != at("bomb.ppt")) {
                // clean.doc was scanned to its end, so its line must not carry a reason.
                EXPECT_FALSE(j.contains("reason")) << line;
                continue;
            }
            seen = true;
            EXPECT_EQ(j["status"], alert ? "found" : "not_fully_scanned") << line;
            // The alert changes the status and adds a name, but the reason stays the same in both
            // runs.
            EXPECT_EQ(j["reason"], "work_limit") << line;
            if (alert) {
                EXPECT_EQ(j["name"], "Heuristics.Limits.Exceeded") << line;
            }
        }
        // Without this the loop would pass even if the scanner printed no line for bomb.ppt.
        EXPECT_TRUE(seen) << run.out;
    }
}

}  // namespace
