// varnoq-scan on infected documents: the test viruses of the shipped test
// signatures, written by the test-support document builders. Finding lines
// and exit codes, that a scan without --clean leaves infected files alone,
// the --clean loop, and --move-uncleanable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/posix/scanner_process.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"

namespace fs = std::filesystem;
using varnoq::test::runScanner;
using varnoq::test::ScanRun;

namespace {

std::string nameOf(uint32_t identifier) {
    for (const auto &s : varnoq::test::kDefaultSignatures)
        if (s.identifier == identifier) return std::string(s.name);
    return {};
}

std::string vbaSourceVirus() {
    return "Sub AutoOpen()\r\n    ' " + std::string(varnoq::test::kTestStringVbaSource) + "\r\nEnd Sub\r\n";
}

// root/
//   clean.doc     compound document without macros
//   notes.txt
//   vba.doc       VBA source test virus         (cleanable)
//   heur.doc      heuristic finding              (cleanable)
//   old/word6.doc Word 6/95 macro test virus    (cleanable)
//   old/show.ppt  PowerPoint storage test virus (reported, never cleaned)
class ScanFindings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(varnoq::test::scannerPath())) << varnoq::test::scannerPath();
        root_ = temp_.path() / "root";
        fs::create_directories(root_ / "old");
        varnoq::test::writeFile(root_ / "clean.doc", varnoq::test::plainCompoundDocument());
        varnoq::test::writeText(root_ / "notes.txt", "text\n");
        varnoq::test::writeFile(root_ / "vba.doc", varnoq::test::wordVbaDocument(vbaSourceVirus()));
        varnoq::test::writeFile(root_ / "heur.doc", varnoq::test::wordVbaDocument(varnoq::test::heuristicMacroSource()));
        varnoq::test::writeFile(root_ / "old" / "word6.doc",
                                varnoq::test::word6MacroDocument(varnoq::test::kTestStringWordMacro));
        varnoq::test::writeFile(root_ / "old" / "show.ppt",
                                varnoq::test::powerPointDocument(varnoq::test::kTestStringPowerPoint));

        // The tests below are about the scanner's reporting and moves, and
        // need it to detect: a scanner that stopped detecting must fail
        // them, not pass them by skipping.
        const ScanRun probe = runScanner({"--no-summary", at("vba.doc")}, temp_.path());
        ASSERT_EQ(probe.exitCode, 1) << "the built scanner does not detect the VBA source test virus: " << probe.out
                                     << probe.err;
    }

    ScanRun scan(const std::vector<std::string> &args, const std::string &shellPrefix = "") {
        return runScanner(args, temp_.path(), shellPrefix);
    }
    std::string at(const std::string &relative) const { return (root_ / relative).string(); }

    varnoq::test::TempFolder temp_;
    fs::path root_;
};

TEST_F(ScanFindings, FoundLinesAndExitCodeOne) {
    const std::string vba = nameOf(6);
    const std::string word6 = nameOf(3);
    const std::string ppt = nameOf(2);
    const ScanRun run = scan({"-r", root_.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<std::string> expected = {
        at("clean.doc") + ": OK",
        at("heur.doc") + ": Heuristics.MacroVirus FOUND",
        at("notes.txt") + ": OK",
        at("old/show.ppt") + ": " + ppt + " FOUND",
        at("old/word6.doc") + ": " + word6 + " FOUND",
        at("vba.doc") + ": " + vba + " FOUND",
    };
    EXPECT_EQ(run.resultLines(), expected);
    EXPECT_TRUE(run.hasLine("Infected files: 4")) << run.out;
    EXPECT_TRUE(run.hasLine("Scanned files: 6")) << run.out;

    const ScanRun infectedOnly = scan({"-r", "-i", "--no-summary", root_.string()});
    EXPECT_EQ(infectedOnly.exitCode, 1);
    EXPECT_EQ(infectedOnly.lines.size(), 4u) << infectedOnly.out;

    // An infection is the news even when the same run also had an error.
    EXPECT_EQ(scan({at("missing"), at("vba.doc")}).exitCode, 1);
}

TEST_F(ScanFindings, JsonNamesTheFinding) {
    const ScanRun run = scan({"--json", "--no-summary", at("vba.doc"), at("heur.doc")});
    ASSERT_EQ(run.lines.size(), 2u) << run.out;
    const auto vba = nlohmann::json::parse(run.lines[0]);
    EXPECT_EQ(vba["status"], "found");
    EXPECT_EQ(vba["name"], nameOf(6));
    EXPECT_EQ(vba["virus_id"], 0x11000000u + 6u);
    EXPECT_EQ(vba["heuristic"], false);
    EXPECT_EQ(vba["cleaned"], false);
    const auto heur = nlohmann::json::parse(run.lines[1]);
    EXPECT_EQ(heur["name"], "Heuristics.MacroVirus");
    EXPECT_EQ(heur["heuristic"], true);
    EXPECT_EQ(heur["virus_id"], 0x11000000u + varnoq::test::kHeuristicIdentifier);
}

// Without --clean the engine is never asked to clean, so not even an
// infected read-only file is opened for writing: no byte, mode or change
// time moves.
TEST_F(ScanFindings, ScanWithoutCleanLeavesAReadOnlyInfectedTreeAlone) {
    for (const auto &e : fs::recursive_directory_iterator(root_))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_read, fs::perm_options::replace);
    for (const fs::path &f : {root_ / "old", root_})
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);

    const auto before = varnoq::test::snapshot(root_);
    const ScanRun one = scan({"-r", root_.string()});
    const ScanRun four = scan({"-r", "-j", "4", "--json", root_.string()});
    const auto after = varnoq::test::snapshot(root_);
    for (const fs::path &f : {root_ / "old", root_}) fs::permissions(f, fs::perms::owner_all);

    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(four.exitCode, 1);
    EXPECT_TRUE(before == after) << "a scan without --clean changed the tree";
}

TEST_F(ScanFindings, CleanRemovesWhatItCanAndRescansUntilClean) {
    const auto pptBefore = varnoq::test::slurp(root_ / "old" / "show.ppt");
    const ScanRun run = scan({"-r", "--clean", root_.string()});
    EXPECT_EQ(run.exitCode, 1) << "something was found, cleaned or not";
    const std::vector<std::string> expected = {
        at("clean.doc") + ": OK",
        at("heur.doc") + ": Heuristics.MacroVirus FOUND, cleaned",
        at("notes.txt") + ": OK",
        at("old/show.ppt") + ": " + nameOf(2) + " FOUND, not cleaned",
        at("old/word6.doc") + ": " + nameOf(3) + " FOUND, cleaned",
        at("vba.doc") + ": " + nameOf(6) + " FOUND, cleaned",
    };
    EXPECT_EQ(run.resultLines(), expected) << run.out;
    EXPECT_TRUE(run.hasLine("Cleaned files: 3")) << run.out;
    EXPECT_TRUE(run.hasLine("Not cleaned: 1")) << run.out;
    EXPECT_FALSE(run.mentions("Moved files:"));
    // A finding that is never cleaned stays as it was (and in place).
    EXPECT_EQ(varnoq::test::slurp(root_ / "old" / "show.ppt"), pptBefore);

    // The cleaned files now scan clean; the PowerPoint file still does not.
    const ScanRun again = scan({"-r", "-i", "--json", root_.string()});
    ASSERT_EQ(again.lines.size(), 2u) << again.out;
    EXPECT_EQ(nlohmann::json::parse(again.lines[0])["path"], at("old/show.ppt"));
    const auto summary = nlohmann::json::parse(again.lines[1])["summary"];
    EXPECT_EQ(summary["infected_files"], 1);
    EXPECT_FALSE(summary.contains("cleaned_files"));
}

TEST_F(ScanFindings, CleanJsonCountsThePasses) {
    const ScanRun run = scan({"--clean", "--json", "--no-summary", at("vba.doc"), at("old/show.ppt")});
    ASSERT_EQ(run.lines.size(), 2u) << run.out;
    const auto vba = nlohmann::json::parse(run.lines[0]);
    EXPECT_EQ(vba["cleaned"], true);
    EXPECT_EQ(vba["passes"], 2) << "one scan that cleaned, one re-scan that came back clean";
    const auto ppt = nlohmann::json::parse(run.lines[1]);
    EXPECT_EQ(ppt["cleaned"], false);
    EXPECT_EQ(ppt["passes"], 1);
}

// A write the system refuses (here: past a file-size limit the child
// inherits, EFBIG) ends the cleaning at once with the system's reason,
// counted as an error, in text and in JSON.
TEST_F(ScanFindings, AFailedWriteIsANotCleanedErrorWithItsReason) {
    const std::string limit = "ulimit -f 2; trap '' XFSZ; ";
    const ScanRun text = scan({"--clean", at("vba.doc")}, limit);
    EXPECT_EQ(text.exitCode, 1) << text.out << text.err;
    EXPECT_TRUE(text.hasLine(at("vba.doc") + ": " + nameOf(6) + " FOUND, not cleaned: File too large")) << text.out;
    EXPECT_TRUE(text.hasLine("Errors: 1")) << text.out;

    const ScanRun json = scan({"--clean", "--json", at("vba.doc")}, limit);
    ASSERT_EQ(json.lines.size(), 2u) << json.out;
    const auto line = nlohmann::json::parse(json.lines[0]);
    EXPECT_EQ(line["cleaned"], false);
    EXPECT_EQ(line["clean_error"], "File too large");
    EXPECT_EQ(line["passes"], 1) << "no second try after a failed write";
    EXPECT_EQ(nlohmann::json::parse(json.lines[1])["summary"]["errors"], 1);
}

TEST_F(ScanFindings, MoveUncleanableMovesOnlyWhatStaysInfectedAndNeverOverwrites) {
    // The folder sits inside the scanned tree and already holds an infected
    // file of the same name: the walk must not enter it, and the move must
    // pick a new name.
    const fs::path quarantine = root_ / "quarantine";
    fs::create_directories(quarantine);
    const auto earlier = varnoq::test::powerPointDocument(varnoq::test::kTestStringPowerPoint);
    varnoq::test::writeFile(quarantine / "show.ppt", earlier);
    const auto pptBytes = varnoq::test::slurp(root_ / "old" / "show.ppt");

    const ScanRun run = scan({"-r", "--clean", "--move-uncleanable", quarantine.string(), "-j", "3", root_.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(run.hasLine(at("old/show.ppt") + ": " + nameOf(2) + " FOUND, not cleaned, moved to " +
                            (quarantine / "show.ppt.1").string()))
        << run.out;
    EXPECT_TRUE(run.hasLine(at("vba.doc") + ": " + nameOf(6) + " FOUND, cleaned")) << run.out;
    EXPECT_FALSE(run.mentions(at("quarantine") + "/show.ppt:")) << "the walk entered the quarantine folder";
    EXPECT_TRUE(run.hasLine("Moved files: 1")) << run.out;

    EXPECT_FALSE(fs::exists(root_ / "old" / "show.ppt"));
    EXPECT_EQ(varnoq::test::slurp(quarantine / "show.ppt.1"), pptBytes);
    EXPECT_EQ(varnoq::test::readFile(quarantine / "show.ppt"), earlier) << "an existing file was overwritten";
    EXPECT_TRUE(fs::exists(root_ / "vba.doc")) << "a cleaned file stays where it was";
}

TEST_F(ScanFindings, SeveralJobsFindTheSameAsOneJob) {
    // Copies of every document in several folders, scanned with 1 and 4 threads.
    std::vector<fs::path> sources;
    for (const auto &e : fs::recursive_directory_iterator(root_))
        if (e.is_regular_file()) sources.push_back(e.path());
    for (int copy = 0; copy < 8; ++copy) {
        const fs::path dir = root_ / "copies" / std::to_string(copy);
        fs::create_directories(dir);
        for (const auto &s : sources) fs::copy_file(s, dir / s.filename());
    }
    const ScanRun one = scan({"-r", "--no-summary", root_.string()});
    const ScanRun four = scan({"-r", "--no-summary", "-j", "4", root_.string()});
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(four.exitCode, 1);
    EXPECT_EQ(one.lines.size(), 6u * 9u);
    EXPECT_EQ(one.lines, four.lines);
}

}  // namespace
