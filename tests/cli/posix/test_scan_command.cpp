// varnoq-scan as users run it: a child process over a tree the test builds.
// These checks need no detection: exit codes, result lines, the walk
// (recursion, links, special files), JSON lines, threads, and that a scan
// without --clean changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/posix/scanner_process.h"
#include "testing/cfb_builder.h"

namespace fs = std::filesystem;
using varnoq::test::runScanner;
using varnoq::test::ScanRun;

namespace {

// How the scanner finds signatures in this build: the embedded default
// database, or else the built default folder. Empty optional: neither.
std::optional<std::vector<std::string>> databaseArgs(const fs::path &scratch) {
    // Both values outlive the test, so later tests in the same process reuse the first answer
    // instead of starting the scanner again. The separate flag is needed because an empty optional
    // is itself a valid answer: without it, a build with no signatures would probe anew in each
    // test.
    static std::optional<std::vector<std::string>> cached;
    static bool probed = false;
    if (probed) return cached;
    probed = true;
    const fs::path empty = scratch / "probe.txt";
    varnoq::test::writeText(empty, "");
    // Exit code 0 on an empty file without --database means the scanner found signatures by
    // itself. The result is then an empty list, not an empty optional: no extra arguments are
    // needed, and the tests can run.
    if (runScanner({"--no-summary", empty.string()}, scratch).exitCode == 0) {
        cached = std::vector<std::string>{};
    } else {
        // The folder counts as usable after two checks: the signature file exists, and a scan that
        // names the folder exits with 0. If either fails, the optional stays empty and SetUp skips
        // the test.
        const fs::path folder = varnoq::test::binDir() / "qz3";
        if (fs::exists(folder / "qz100031.qzi") &&
            runScanner({"--no-summary", "--database", folder.string(), empty.string()}, scratch).exitCode == 0)
            cached = std::vector<std::string>{"--database", folder.string()};
    }
    fs::remove(empty);
    return cached;
}

// root/
//   doc.doc            compound document without macros
//   plain.txt          text
//   sub/nested.txt
//   sub/deeper/deep.doc
//   link-to-plain   -> plain.txt
//   link-to-outside -> ../outside   (a folder holding secret.txt)
//   dangling        -> nowhere
//   fifo
class ScanCommand : public ::testing::Test {
protected:
    // Builds the tree afresh for each test, then settles the database arguments. A failed ASSERT
    // or the skip ends SetUp early, and GoogleTest then does not run the test body, so a body can
    // rely on the whole tree and on db_.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(varnoq::test::scannerPath())) << varnoq::test::scannerPath();
        root_ = temp_.path() / "root";
        outside_ = temp_.path() / "outside";
        fs::create_directories(root_ / "sub" / "deeper");
        fs::create_directories(outside_);
        varnoq::test::writeFile(root_ / "doc.doc", varnoq::test::plainCompoundDocument());
        varnoq::test::writeText(root_ / "plain.txt", "just text\n");
        varnoq::test::writeText(root_ / "sub" / "nested.txt", "nested\n");
        varnoq::test::writeFile(root_ / "sub" / "deeper" / "deep.doc", varnoq::test::plainCompoundDocument());
        varnoq::test::writeText(outside_ / "secret.txt", "outside the tree\n");
        // Relative link targets resolve from the folder that holds the link, so "../outside" leads
        // from root to its sibling folder. Creating a link does not need its target, which is how
        // the dangling one comes about.
        fs::create_symlink("plain.txt", root_ / "link-to-plain");
        fs::create_symlink("../outside", root_ / "link-to-outside");
        fs::create_symlink("nowhere", root_ / "dangling");
        // With no writer at the other end, a plain blocking open of this FIFO for reading would
        // wait forever, so a scanner that opened it would hang the test.
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

        // The probe file goes into the folder above root, so it does not become part of the tree
        // under test.
        const auto db = databaseArgs(temp_.path());
        if (!db) GTEST_SKIP() << "this build has neither embedded signatures nor a built qz3 folder";
        db_ = *db;
    }

    // Puts the database arguments ahead of the test's own; with embedded signatures db_ is empty
    // and nothing is added. The output files land in temp_, beside root and not in it, so a scan
    // of root neither sees them nor is changed by them.
    ScanRun scan(std::vector<std::string> args) {
        args.insert(args.begin(), db_.begin(), db_.end());
        return runScanner(args, temp_.path());
    }
    std::string at(const std::string &relative) const { return (root_ / relative).string(); }

    varnoq::test::TempFolder temp_;
    fs::path root_;
    fs::path outside_;
    std::vector<std::string> db_;
};

// One command line with its outcome. The results are compared as a whole list, so a surplus line,
// a lost line or a changed order fails the case.
struct LineCase {
    const char *what;
    std::vector<std::string> args;      // "@x" stands for root/x, "@" for root
    int exitCode;
    std::vector<std::string> results;   // exactly these result lines, "@x" as above
};

TEST_F(ScanCommand, ExitCodesAndResultLines) {
    const std::vector<LineCase> cases = {
        {"a text file", {"@plain.txt"}, 0, {"@plain.txt: OK"}},
        {"a compound document", {"@doc.doc"}, 0, {"@doc.doc: OK"}},
        {"a missing path is an error and the run goes on",
         {"@missing", "@plain.txt"},
         2,
         {"@missing: no such file or folder ERROR", "@plain.txt: OK"}},
        {"a named symbolic link is followed, and reported under the name it leads to",
         {"@link-to-plain", "@dangling"},
         2,
         {"@plain.txt: OK", "@dangling: link leads nowhere: No such file or directory ERROR"}},
        {"a named FIFO is skipped and never opened", {"@fifo", "@plain.txt"}, 0,
         {"@fifo: Skipped (not a regular file)", "@plain.txt: OK"}},
        {"a folder without -r: its own files only", {"@"}, 0, {"@doc.doc: OK", "@plain.txt: OK"}},
        {"a folder with -r: sorted, depth first, no links, no FIFO",
         {"-r", "@"},
         0,
         {"@doc.doc: OK", "@plain.txt: OK", "@sub/deeper/deep.doc: OK", "@sub/nested.txt: OK"}},
        {"-i leaves out OK lines and skip notes", {"-i", "-r", "@", "@link-to-plain"}, 0, {}},
        {"-i keeps error lines", {"-i", "@missing", "@plain.txt"}, 2, {"@missing: no such file or folder ERROR"}},
    };
    // Replaces a leading "@" and the name up to the first colon with a path in root, and keeps the
    // rest. In "@missing: no such file or folder ERROR" the colon is at 8, so the name is the 7
    // characters "missing" and the message follows unchanged. A lone "@" gives root itself, and
    // "-r" passes through as it is. A name used here must not hold a colon, since it would be cut
    // there.
    auto expand = [&](const std::string &s) {
        if (s.empty() || s[0] != '@') return s;
        const auto colon = s.find(':');
        const std::string name = s.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
        const std::string rest = colon == std::string::npos ? "" : s.substr(colon);
        return (name.empty() ? root_.string() : at(name)) + rest;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const auto &a : c.args) args.push_back(expand(a));
        const ScanRun run = scan(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        std::vector<std::string> expected;
        for (const auto &r : c.results) expected.push_back(expand(r));
        EXPECT_EQ(run.resultLines(), expected) << run.out;
        // This file can be reached from root through link-to-outside alone, so its name in the
        // output would show that the walk had followed a link.
        EXPECT_FALSE(run.mentions("secret.txt"));
    }
}

// Each refused command line must exit with 2 and print no result line, even though most of them
// also name a root that could be scanned.
TEST_F(ScanCommand, UsageErrorsExitWithTwo) {
    const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
        {"no path", {}},
        {"unknown option", {"--frobnicate", root_.string()}},
        {"zero jobs", {"-j", "0", root_.string()}},
        {"jobs not a number", {"-j", "many", root_.string()}},
        {"--move-uncleanable without --clean", {"--move-uncleanable", (temp_.path() / "q").string(), root_.string()}},
        {"--move-uncleanable naming a file", {"--clean", "--move-uncleanable", at("plain.txt"), root_.string()}},
        {"--database naming a missing folder", {"--database", at("nope"), root_.string()}},
        {"--database naming a folder without signature files", {"--database", at("sub"), root_.string()}},
    };
    for (const auto &[what, args] : cases) {
        SCOPED_TRACE(what);
        // Going round scan() keeps the command line exactly as the table gives it, so the
        // --database cases carry a single --database option.
        const ScanRun run = runScanner(args, temp_.path());  // no database arguments added
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(run.resultLines().empty()) << run.out;
    }
    // The case that names this folder lacks --clean, so the refusal has to come before the folder
    // is made.
    EXPECT_FALSE(fs::exists(temp_.path() / "q")) << "a refused command line creates nothing";
    EXPECT_EQ(runScanner({"--help"}, temp_.path()).exitCode, 0);
}

TEST_F(ScanCommand, SummaryCountsWhatTheWalkSaw) {
    // The walk supplies the four scanned files and four skipped entries; the missing path supplies
    // the one error and with it exit code 2.
    const ScanRun run = scan({"-r", root_.string(), at("missing")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.hasLine("----------- SCAN SUMMARY -----------")) << run.out;
    EXPECT_TRUE(run.hasLine("Scanned files: 4")) << run.out;
    EXPECT_TRUE(run.hasLine("Infected files: 0")) << run.out;
    EXPECT_TRUE(run.hasLine("Errors: 1")) << run.out;
    // The two links, the dangling link and the FIFO.
    EXPECT_TRUE(run.hasLine("Skipped: 4")) << run.out;
    EXPECT_FALSE(run.mentions("Cleaned files:")) << "cleaning counts appear with --clean only";
    const auto known = std::find_if(run.lines.begin(), run.lines.end(),
                                    [](const std::string &l) { return l.rfind("Known viruses: ", 0) == 0; });
    // Stops the test before the iterator is dereferenced below. The label "Known viruses: " is 15
    // characters long, so substr(15) starts at the number.
    ASSERT_NE(known, run.lines.end());
    EXPECT_GT(std::stoul(known->substr(15)), 0u) << "the database loaded some signatures";
    // The newlines in these two patterns tie the labels to line starts and require the Time line
    // to come directly after the data line, which ends in " MB". The amounts are left open because
    // they vary.
    EXPECT_NE(run.out.find("\nData scanned: "), std::string::npos);
    EXPECT_NE(run.out.find(" MB\nTime: "), std::string::npos);

    // Without -r the two files directly in root are left. Counting all lines, not just result
    // lines, also catches a blank line or summary that --no-summary should have removed.
    const ScanRun quiet = scan({"--no-summary", root_.string()});
    EXPECT_EQ(quiet.lines.size(), 2u) << quiet.out;
}

TEST_F(ScanCommand, JsonLinesParseAndAgreeWithTheWalk) {
    const ScanRun run = scan({"--json", "-r", root_.string(), at("missing"), at("dangling")});
    EXPECT_EQ(run.exitCode, 2);
    ASSERT_FALSE(run.lines.empty());
    std::map<std::string, std::string> statusByPath;
    // Stops one short of the end because the last line is the summary object, which has none of
    // these keys and is parsed separately below.
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        SCOPED_TRACE(run.lines[i]);
        const auto j = nlohmann::json::parse(run.lines[i]);
        for (const char *key : {"path", "status", "name", "virus_id", "cleaned"}) EXPECT_TRUE(j.contains(key)) << key;
        EXPECT_TRUE(j["name"].is_null());
        EXPECT_EQ(j["virus_id"], 0);
        EXPECT_EQ(j["cleaned"], false);
        statusByPath[j["path"].get<std::string>()] = j["status"].get<std::string>();
        if (j["status"] == "error") {
            EXPECT_TRUE(j.contains("message"));
        }
    }
    // The dangling link appears because it is named on the command line, where it is an error. The
    // other links and the FIFO are met by the walk alone and must have no entry. Together with the
    // missing path this makes the two errors in the summary.
    const std::map<std::string, std::string> expected = {
        {at("doc.doc"), "ok"},           {at("plain.txt"), "ok"}, {at("sub/deeper/deep.doc"), "ok"},
        {at("sub/nested.txt"), "ok"},    {at("missing"), "error"}, {at("dangling"), "error"},
    };
    EXPECT_EQ(statusByPath, expected);

    const auto last = nlohmann::json::parse(run.lines.back());
    ASSERT_TRUE(last.contains("summary")) << run.lines.back();
    const auto &s = last["summary"];
    EXPECT_EQ(s["scanned_files"], 4);
    EXPECT_EQ(s["infected_files"], 0);
    EXPECT_EQ(s["errors"], 2);
    EXPECT_GT(s["known_viruses"].get<uint64_t>(), 0u);
    EXPECT_GT(s["data_scanned_bytes"].get<uint64_t>(), 0u);
}

// A file name is bytes: a newline in it must not start a line of its own or
// forge another file's result, in text or JSON.
TEST_F(ScanCommand, ControlCharactersInNamesCannotForgeLines) {
    // Printed raw, the part after the newline would read as a result for a file called fake.doc.
    const std::string name = "evil\nfake.doc: Test FOUND";
    varnoq::test::writeText(root_ / name, "text\n");
    const ScanRun text = scan({root_.string()});
    EXPECT_EQ(text.exitCode, 0) << text.out;
    // The newline must appear as the four characters \x0a, which keeps the whole name and its
    // verdict on one line. The three result lines counted below are this file, doc.doc and
    // plain.txt.
    EXPECT_TRUE(text.hasLine(at("evil") + "\\x0afake.doc: Test FOUND: OK")) << text.out;
    EXPECT_FALSE(text.hasLine("fake.doc: Test FOUND: OK")) << text.out;
    EXPECT_EQ(text.resultLines().size(), 3u) << text.out;

    const ScanRun json = scan({"--json", "--no-summary", (root_ / name).string()});
    ASSERT_EQ(json.lines.size(), 1u) << json.out;
    // Parsing undoes the JSON escaping, so the path must come back with its real newline, byte for
    // byte as it was passed.
    EXPECT_EQ(nlohmann::json::parse(json.lines[0])["path"], (root_ / name).string());
}

TEST_F(ScanCommand, ANamedLinkToAFolderIsWalkedButLinksInsideItAreNot) {
    // This link points back into root, so following it would add nested.txt and deep.doc to the
    // results. The single expected line shows that the walk left it alone.
    fs::create_symlink(root_ / "sub", outside_ / "link-to-sub");
    const ScanRun run = scan({"-r", (root_ / "link-to-outside").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Results under a named link carry the resolved path, so the expected one is resolved too; the
    // temporary folder may itself lie behind a link.
    const std::string outside = fs::canonical(outside_).string();
    EXPECT_EQ(run.resultLines(), (std::vector<std::string>{outside + "/secret.txt: OK"})) << run.out;
}

TEST_F(ScanCommand, SeveralJobsPrintExactlyWhatOneJobPrints) {
    // Enough files in enough folders that four threads finish out of order.
    for (int folder = 0; folder < 6; ++folder) {
        // Creating the inner folder also creates its parents. The 25 files go one level above it
        // and last.txt inside it, so the walk has to mix files and subfolders in order.
        const fs::path dir = root_ / "many" / ("f" + std::to_string(folder)) / "inner";
        fs::create_directories(dir);
        for (int i = 0; i < 25; ++i) {
            const fs::path file = dir.parent_path() / ("file" + std::to_string(i) + ((i % 3 == 0) ? ".doc" : ".txt"));
            if (i % 3 == 0)
                varnoq::test::writeFile(file, varnoq::test::plainCompoundDocument());
            else
                varnoq::test::writeText(file, std::string(static_cast<std::size_t>(i) * 100, 'x'));
        }
        varnoq::test::writeText(dir / "last.txt", "inner\n");
    }
    const ScanRun one = scan({"--json", "-r", "-j", "1", root_.string(), at("missing")});
    const ScanRun four = scan({"--json", "-r", "-j", "4", root_.string(), at("missing")});
    EXPECT_EQ(one.exitCode, 2);
    EXPECT_EQ(four.exitCode, 2);
    // Guards against two short outputs that agree by chance. Six folders of 26 files plus the four
    // of SetUp make 160 results, and the missing path and the summary bring the output to 162
    // lines.
    ASSERT_GT(one.lines.size(), 150u);
    // Everything but the summary, whose time differs.
    EXPECT_EQ(std::vector<std::string>(one.lines.begin(), one.lines.end() - 1),
              std::vector<std::string>(four.lines.begin(), four.lines.end() - 1));
    // Drops the elapsed time and nothing else, so the counts and the number of bytes scanned must
    // agree between the two runs.
    auto summary = [](const ScanRun &r) {
        auto s = nlohmann::json::parse(r.lines.back())["summary"];
        s.erase("time_sec");
        return s;
    };
    EXPECT_EQ(summary(one), summary(four));
}

TEST_F(ScanCommand, UnreadableFileAndFolderAreErrorsAndTheRunGoesOn) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: mode 000 files stay readable, so there is no unreadable file to make";
    const fs::path locked = root_ / "locked.doc";
    varnoq::test::writeFile(locked, varnoq::test::plainCompoundDocument());
    fs::permissions(locked, fs::perms::none);
    const fs::path closed = root_ / "sub" / "closed";
    fs::create_directories(closed);
    varnoq::test::writeText(closed / "inside.txt", "x\n");
    // The folder is closed after its file is written, since mode 000 would keep the test itself
    // from creating anything inside.
    fs::permissions(closed, fs::perms::none);

    const ScanRun run = scan({"-r", root_.string()});
    // Access is restored before the checks, so the tree can be deleted whatever they find.
    fs::permissions(locked, fs::perms::owner_all);
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_TRUE(run.hasLine(at("locked.doc") + ": cannot open: Permission denied ERROR")) << run.out;
    EXPECT_TRUE(run.hasLine(at("sub/closed") + ": cannot open folder: Permission denied ERROR")) << run.out;
    EXPECT_TRUE(run.hasLine(at("sub/nested.txt") + ": OK")) << "the walk goes on after the closed folder";
    // One error for the file and one for the folder: inside.txt is never reached, so it adds none.
    EXPECT_TRUE(run.hasLine("Errors: 2")) << run.out;
}

TEST_F(ScanCommand, ScanWithoutCleanChangesNoByteAndNoMode) {
    // Read-only files in read-only folders; the snapshot also holds each
    // entry's change time, which a mode change would move.
    std::vector<fs::path> folders;
    for (const auto &e : fs::recursive_directory_iterator(root_)) {
        // Setting permissions through a link would change its target, or fail on the dangling one,
        // so links are passed over.
        if (e.is_symlink() || e.symlink_status().type() == fs::file_type::fifo) continue;
        if (e.is_directory()) {
            folders.push_back(e.path());
        } else {
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
        }
    }
    // The iterator does not yield its starting folder, so root is added by hand. The list is used
    // again after the scan to restore write access, without which the entries could not be
    // deleted.
    folders.push_back(root_);
    for (const auto &f : folders)
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);

    // Taken after the permission changes and again before they are undone, because each of them
    // moves a change time and would look like the scanner's doing.
    const auto before = varnoq::test::snapshot(root_);
    const ScanRun run = scan({"-r", "-j", "2", root_.string()});
    const auto after = varnoq::test::snapshot(root_);
    for (const auto &f : folders) fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);

    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.resultLines().size(), 4u) << run.out;
    EXPECT_TRUE(before == after) << "the scan changed the tree";
}

}  // namespace
