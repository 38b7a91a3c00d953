// The scanner's parts on their own: moving files that cannot be cleaned
// (both the link path and the copy path a move across file systems takes),
// the text of the result lines that need a detection to be seen, and the
// bounds of one file's scan (time, stop, the alert).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/database.h"
#include "cli/quarantine.h"
#include "cli/report.h"
#include "cli/walk.h"
#include "cli/scan_file.h"
#include "tests/cli/cli_files.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "varnoq/engine.hpp"

namespace fs = std::filesystem;
using varnoq::cli::MoveOptions;
using varnoq::cli::moveToFolder;
using varnoq::cli::Outcome;
using varnoq::cli::Reporter;
using varnoq::cli::Status;

namespace {

// Tests the scanner's building blocks in-process, with the outside world replaced where a test
// needs control: the clock, the stop flag, folder identities and folder listings are all supplied
// by the tests. The move tests run on real files in a temporary folder, each once by hard link and
// once by copy. The line and JSON tests fill in an Outcome by hand and compare what Reporter makes
// of it, while the scan-bounds test gets its Outcome from a real engine. The walk tests collect
// the items that Walker hands to a callback and compare their order too.
class MoveUncleanable : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        from_ = temp_.path() / "tree";
        to_ = temp_.path() / "quarantine";
        fs::create_directories(from_ / "a");
        fs::create_directories(from_ / "b");
        fs::create_directories(to_);
    }
    MoveOptions options() const {
        MoveOptions o;
        // The test parameter picks the path: true allows the hard link, false forces the copy that
        // a move to another file system would need.
        o.hardLink = GetParam();
        return o;
    }
    varnoq::test::TempFolder temp_;
    fs::path from_;
    fs::path to_;
};

TEST_P(MoveUncleanable, NeverOverwritesAndNumbersTheNames) {
    varnoq::test::writeText(to_ / "x.doc", "was here first");
    const std::vector<fs::path> files = {from_ / "a" / "x.doc", from_ / "b" / "x.doc", from_ / "x.doc"};
    for (std::size_t i = 0; i < files.size(); ++i) varnoq::test::writeText(files[i], "infected " + std::to_string(i));

    const std::vector<fs::path> expected = {to_ / "x.doc.1", to_ / "x.doc.2", to_ / "x.doc.3"};
    // The order matters, since each move takes up a name. x.doc is in use from the start, so the
    // first file becomes x.doc.1, and that makes the second x.doc.2 and the third x.doc.3,
    // whichever folder they came from.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto result = moveToFolder(files[i], to_, options());
        ASSERT_TRUE(result.moved) << result.error;
        EXPECT_EQ(result.destination, expected[i]);
        EXPECT_FALSE(fs::exists(files[i]));
        EXPECT_EQ(varnoq::test::slurp(expected[i]), "infected " + std::to_string(i));
    }
    EXPECT_EQ(varnoq::test::slurp(to_ / "x.doc"), "was here first");
}

TEST_P(MoveUncleanable, KeepsTheContentsOfABinaryFile) {
    const fs::path file = from_ / "bin.xls";
    std::vector<uint8_t> bytes(200000);
    // Gives bytes over the whole range, zero and values above 0x7f included: i = 0, 1, 2 give 0,
    // 16, 32, and i = 100 gives 1637, stored as 101. A copy that treats the file as text or stops
    // at a zero byte would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 131u) >> 3);
    varnoq::test::writeFile(file, bytes);

    const auto result = moveToFolder(file, to_, options());
    ASSERT_TRUE(result.moved) << result.error;
    EXPECT_EQ(varnoq::test::readFile(to_ / "bin.xls"), bytes);
    EXPECT_FALSE(fs::exists(file));
}

TEST_P(MoveUncleanable, AFailedMoveLeavesTheFileInPlace) {
    const fs::path file = from_ / "keep.doc";
    varnoq::test::writeText(file, "still here");
    // The target folder does not exist, so the move has to fail. It must also not create the
    // folder, which the last check makes sure of.
    const auto result = moveToFolder(file, temp_.path() / "no-such-folder", options());
    EXPECT_FALSE(result.moved);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(varnoq::test::slurp(file), "still here");
    EXPECT_FALSE(fs::exists(temp_.path() / "no-such-folder"));
}

TEST_P(MoveUncleanable, MovesOnlyTheFileThatWasScanned) {
    // change runs between taking the stamp and moving the file, in the gap where a user could save
    // over a document that has just been scanned.
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> change;
        bool moved;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path &) {}, true},
        {"saved over by a rename", [](const fs::path &f) {
             // The path stays the same but now leads to another file, as with editors that save to
             // a new file and rename it over the old one.
             varnoq::test::writeText(f.string() + ".new", "the user's new document");
             fs::rename(f.string() + ".new", f);
         }, false},
        {"rewritten in place", [](const fs::path &f) { varnoq::test::writeText(f, "rewritten, longer than before"); },
         false},
        {"replaced by a link", [&](const fs::path &f) {
             // The target lies outside the folder of the scanned file. Following the link would
             // move or copy a document that was never scanned.
             varnoq::test::writeText(from_ / "b" / "other.doc", "someone else's");
             fs::remove(f);
             std::error_code ec;
             fs::create_symlink(from_ / "b" / "other.doc", f, ec);
             if (ec) fs::copy_file(from_ / "b" / "other.doc", f);  // no links here: another file instead
         }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = from_ / "a" / "scanned.doc";
        varnoq::test::writeText(file, "infected");
        MoveOptions o = options();
        // The stamp has to be taken before change runs, as it records the file that was scanned.
        // The move compares it with what it finds at the path later.
        o.expected = varnoq::stampOf(file);
        ASSERT_TRUE(o.expected);
        c.change(file);
        // Read after the change, so the check below asks that the refused move left the new
        // contents alone, not that the old ones came back.
        const std::string before = varnoq::test::slurp(file);
        const auto result = moveToFolder(file, to_, o);
        EXPECT_EQ(result.moved, c.moved) << result.error;
        if (c.moved) {
            EXPECT_EQ(varnoq::test::slurp(result.destination), "infected");
            // Empties the folder again. The rows that follow expect it to be empty, and a file
            // left here would make their is_empty check fail.
            fs::remove(result.destination);
        } else {
            EXPECT_EQ(result.error, "the file changed after it was scanned");
            EXPECT_EQ(varnoq::test::slurp(file), before);
            EXPECT_TRUE(fs::is_empty(to_)) << "something was moved into the folder";
        }
        std::error_code ignored;
        // Clears the path for the next row. For a symbolic link this removes the link and not its
        // target. After a successful move there is nothing left to remove, and that is fine.
        fs::remove(file, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(LinkOrCopy, MoveUncleanable, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             // Gives the two runs readable names, so a failure shows at once
                             // whether the link or the copy path broke.
                             return param.param ? "HardLink" : "VerifiedCopy";
                         });

// Gives a finding on a fixed path with no cleaning or moving recorded. Tests set further fields on
// the returned value to describe what happened next.
Outcome found(std::string name, bool heuristic = false) {
    Outcome o;
    o.path = "/d/x.doc";
    o.status = Status::Found;
    o.name = std::move(name);
    o.heuristic = heuristic;
    return o;
}

// The lines users and scripts read: these texts are the interface.
TEST(ResultLines, TextOfEachOutcome) {
    struct Case {
        const char *what;
        Outcome outcome;
        const char *line;
    };
    std::vector<Case> cases;
    cases.push_back({"found", found("W97M.Test"), "/d/x.doc: W97M.Test FOUND"});
    cases.push_back({"heuristic", found(varnoq::cli::kHeuristicName, true), "/d/x.doc: Heuristics.MacroVirus FOUND"});
    {
        Outcome o = found("W97M.Test");
        o.cleanAttempted = true;
        o.cleaned = true;
        cases.push_back({"cleaned", o, "/d/x.doc: W97M.Test FOUND, cleaned"});
    }
    {
        Outcome o = found("W97M.Test");
        // cleaned keeps its default here. An attempt without success is what gives "not cleaned",
        // while a finding with no attempt says nothing about cleaning.
        o.cleanAttempted = true;
        cases.push_back({"not cleaned", o, "/d/x.doc: W97M.Test FOUND, not cleaned"});
        // The row above holds its own copy of o, so changing o now turns it into the next case
        // without touching the earlier one.
        o.moveAttempted = true;
        o.moved = true;
        o.movedTo = "/q/x.doc.1";
        cases.push_back({"not cleaned, moved", o, "/d/x.doc: W97M.Test FOUND, not cleaned, moved to /q/x.doc.1"});
    }
    {
        Outcome o = found("W97M.Test");
        o.cleanAttempted = true;
        o.moveAttempted = true;
        // With moved left unset, the message explains the failure and appears in parentheses after
        // the cleaning result.
        o.message = "not moved: no free name in /q";
        cases.push_back(
            {"not cleaned, not moved", o, "/d/x.doc: W97M.Test FOUND, not cleaned (not moved: no free name in /q)"});
    }
    {
        // The name holds a tab and an escape sequence that clears a terminal. Both control bytes
        // must come out as visible text, \x09 and \x1b, while the printable rest stays.
        Outcome o = found("Name\twith\x1b[2Jcontrols");
        cases.push_back({"control bytes in a virus name", o, "/d/x.doc: Name\\x09with\\x1b[2Jcontrols FOUND"});
    }
    {
        Outcome o = found("W97M.Test");
        o.cleanAttempted = true;
        // The reason for a failed removal follows a colon, and the message about the move goes in
        // parentheses, so the next case can show both on one line and still keep them apart.
        o.cleanFailure = "No space left on device";
        cases.push_back({"a failed removal", o, "/d/x.doc: W97M.Test FOUND, not cleaned: No space left on device"});
        o.moveAttempted = true;
        // Messages can quote paths, so they need the same escaping as names. A raw newline here
        // would split the result into two lines.
        o.message = "not moved: cannot copy to /q/a\n\x1b]0;b\x07: File exists";
        cases.push_back({"a path in a message",
                         o,
                         "/d/x.doc: W97M.Test FOUND, not cleaned: No space left on device (not moved: cannot copy "
                         "to /q/a\\x0a\\x1b]0;b\\x07: File exists)"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Reporter::textLine(c.outcome), c.line);
    }
}

TEST(ResultLines, JsonOfAFinding) {
    Outcome o = found("W97M.Test");
    o.virusId = 0x11000005;
    o.cleanAttempted = true;
    o.cleaned = true;
    o.passes = 2;
    const auto j = nlohmann::json::parse(Reporter::jsonLine(o));
    EXPECT_EQ(j["path"], "/d/x.doc");
    EXPECT_EQ(j["status"], "found");
    EXPECT_EQ(j["name"], "W97M.Test");
    EXPECT_EQ(j["virus_id"], 0x11000005);
    EXPECT_EQ(j["cleaned"], true);
    EXPECT_EQ(j["heuristic"], false);
    EXPECT_EQ(j["passes"], 2);

    // A virus name is 8-bit text in whatever code page: invalid UTF-8 must
    // still give a parseable line.
    Outcome odd = found(std::string("\xb2\xa1\xb6\xbe", 4));
    EXPECT_TRUE(nlohmann::json::accept(Reporter::jsonLine(odd)));
}

// Whatever a name holds, its text form cannot act on a terminal, start a
// line, or look like another name: each pair below prints differently, and
// nothing printed holds a control, DEL, C1 or invisible formatting code.
TEST(PathEscaping, NamesThatLookAlikePrintApart) {
    struct Case {
        const char *what;
        std::string name;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"plain UTF-8", "r\xc3\xa9sum\xc3\xa9.doc", "r\xc3\xa9sum\xc3\xa9.doc"},
        {"a newline", "q\nx.xls", "q\\x0ax.xls"},
        {"a backslash and x0a", "q\\x0ax.xls", "q\\\\x0ax.xls"},
        {"a byte that is no UTF-8", "r\xff.xls", "r\\xff.xls"},
        {"U+FFFD itself", "r\xef\xbf\xbd.xls", "r\xef\xbf\xbd.xls"},
        {"DEL", "a\x7f" "b", "a\\x7fb"},
        {"CSI (U+009B)", "a\xc2\x9b" "31m", "a\\u009b31m"},
        {"OSC (U+009D)", "a\xc2\x9d" "0;t", "a\\u009d0;t"},
        {"right-to-left override (U+202E)", "cod\xe2\x80\xae" "fdp.exe", "cod\\u202efdp.exe"},
        {"an overlong encoding of '/'", "a\xc0\xaf" "b", "a\\xc0\\xafb"},
    };
    std::set<std::string> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string printed = varnoq::cli::printable(c.name);
        EXPECT_EQ(printed, c.printed);
        // The set spans all rows, so a clash between any two names is caught, not just between
        // neighbours.
        EXPECT_TRUE(seen.insert(printed).second) << "two names print the same";
        for (std::size_t i = 0; i < printed.size(); ++i) {
            // Plain char may be signed, and then a byte such as 0xc3 would be negative and wrongly
            // count as below 0x20.
            const auto b = static_cast<unsigned char>(printed[i]);
            EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw control at " << i;
            // In UTF-8 the C1 controls U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f. After
            // 0xc2 the next byte must therefore be 0xa0 or higher, where the printable characters
            // begin.
            if (b == 0xc2 && i + 1 < printed.size()) {
                EXPECT_GE(static_cast<unsigned char>(printed[i + 1]), 0xa0);
            }
        }
    }
}

TEST(PathEscaping, JsonCarriesTheExactBytesOfANameThatIsNoUtf8) {
    struct Case {
        std::string path;
        bool bytesField;
    };
    const Case cases[] = {
        {"/d/r\xff.xls", true},
        {"/d/r\xef\xbf\xbd.xls", false},
        {"/d/a\x7f\xc2\x9b\xc2\x9d\xe2\x80\xae.doc", false},
    };
    std::set<std::string> lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Windows names are UTF-16: none is a byte string that fails to decode.
        if (c.bytesField && fs::path::preferred_separator != '/') continue;
        Outcome o = found("W97M.Test");
        // Goes through char8_t so that the bytes are taken as UTF-8 on each platform. Where paths
        // are byte strings they are kept as they are, the invalid 0xff included.
        o.path = fs::path(std::u8string(c.path.begin(), c.path.end()));
        const std::string line = Reporter::jsonLine(o);
        // The first two paths differ in a bad byte and a real U+FFFD. If the bad byte were merely
        // replaced by U+FFFD, both lines would read the same.
        EXPECT_TRUE(lines.insert(line).second);
        for (const char ch : line) {
            const auto b = static_cast<unsigned char>(ch);
            // The line must be pure ASCII, so other characters have to appear as JSON escapes.
            // Parsing undoes these, which is why the path can be compared with the original below.
            EXPECT_TRUE(b >= 0x20 && b < 0x7f) << "a byte that is no printable ASCII: " << int{b};
        }
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.contains("path_bytes"), c.bytesField);
        if (c.bytesField) {
            EXPECT_EQ(j["path_bytes"], varnoq::cli::hexBytes(c.path));
        } else {
            EXPECT_EQ(j["path"], c.path);
        }
    }
}

// A presentation of six storages of 128 KiB: enough work to read the
// clock several times.
std::vector<uint8_t> sixStorages() {
    varnoq::test::PptBuilder p;
    for (int i = 0; i < 6; ++i) {
        // The number at the front makes each storage different. Each holds 9 + 131,072 = 131,081
        // bytes before it goes into the builder.
        const std::string storage = "storage " + std::to_string(i) + std::string(1 << 17, 'x');
        p.storage(std::vector<uint8_t>(storage.begin(), storage.end()));
    }
    varnoq::test::CfbBuilder b;
    b.addStream(b.root(), u"PowerPoint Document", p.bytes());
    return b.build();
}

// --max-scantime, the interrupt flag and --alert-exceeds-max on one file,
// with a clock the test turns: what the outcome and its lines say.
TEST(ScanBounds, TimeAndStopCutAFileShortAndTheAlertMakesALimitAFinding) {
    varnoq::Engine engine;
    // The scan needs a loaded signature database; without one the outcomes below would mean
    // nothing, so a failure ends the test here.
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    varnoq::test::TempFolder temp;
    const fs::path file = temp.path() / "show.ppt";
    varnoq::test::writeFile(file, sixStorages());
    // As a text line shows it (Windows' backslashes are escaped too).
    const std::string shown = varnoq::cli::printable(varnoq::cli::displayPath(file));

    // One way to end a scan and what must be reported. cut records why the scan stopped and is
    // kept apart from status, because the alert changes the status but not the cause.
    struct Case {
        const char *what;
        std::chrono::milliseconds step;  // each clock reading this much after the last
        bool cancelled;
        bool alert;
        Status status;
        varnoq::cli::Cut cut;
        std::string line;
        const char *reason;
    };
    using varnoq::cli::Cut;
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"in time", milliseconds(0), false, false, Status::Ok, Cut::None, shown + ": OK", nullptr},
        {"out of time", milliseconds(400), false, false, Status::NotFullyScanned, Cut::TimeLimit,
         shown + ": scan limit exceeded, not fully scanned", "time_limit"},
        {"out of time, alert", milliseconds(400), false, true, Status::Found, Cut::TimeLimit,
         shown + ": Heuristics.Limits.Exceeded FOUND", "time_limit"},
        {"stopped", milliseconds(0), true, false, Status::NotFullyScanned, Cut::Cancelled,
         shown + ": scan cancelled, not fully scanned", "cancelled"},
        // A stop is the user's, not the file's: never a finding.
        {"stopped, alert", milliseconds(0), true, true, Status::NotFullyScanned, Cut::Cancelled,
         shown + ": scan cancelled, not fully scanned", "cancelled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::chrono::steady_clock::time_point now{};
        std::atomic<bool> cancel{c.cancelled};
        varnoq::cli::ScanSettings settings;
        settings.limits.maxTime = milliseconds(1000);
        // Each reading moves the clock on by step, so no real time has to pass. At 400 ms the
        // readings are 400, 800, 1200 and 1600, and the fourth is 1200 ms after the first, beyond
        // the limit of 1000. With a step of 0 the clock stands still and the time limit cannot be
        // reached.
        settings.limits.clock = [&] { return now += c.step; };
        // The settings hold a pointer to the flag and the clock refers to now and c, so these must
        // outlive the scan. In the stopped rows the flag is already set before the scan begins.
        settings.limits.cancel = &cancel;
        settings.alertExceedsMax = c.alert;
        const Outcome o = varnoq::cli::scanOneFile(engine, file, settings);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.cut, c.cut);
        EXPECT_EQ(Reporter::textLine(o), c.line);
        const auto j = nlohmann::json::parse(Reporter::jsonLine(o));
        // A null reason means that the key must be absent, not empty: a file scanned to its end
        // has nothing to explain.
        if (c.reason != nullptr) {
            EXPECT_EQ(j["reason"], c.reason);
        } else {
            EXPECT_FALSE(j.contains("reason"));
        }
    }
}

TEST(ResultCounts, AFailedRemovalIsAnErrorInTheSummary) {
    Outcome o = found("W97M.Test");
    o.cleanAttempted = true;
    o.cleanFailure = "Read-only file system";
    // The status remains Found, so this flag is what records that the same file also met an error.
    // The counts below expect both facts from a single report.
    o.alsoError = true;
    // The report goes to a temporary file instead of the test's own output, and closing that file
    // deletes it.
    std::FILE *sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    Reporter reporter(varnoq::cli::ReportSettings{}, sink, nullptr);
    reporter.report(o);
    EXPECT_EQ(reporter.counts().errors, 1u);
    EXPECT_EQ(reporter.counts().notCleaned, 1u);
    std::fclose(sink);
    EXPECT_EQ(nlohmann::json::parse(Reporter::jsonLine(o))["clean_error"], "Read-only file system");
}

// Mounts are injected as folder identities: "b" is "a" mounted a second
// time, and "a/up" brings the walk back to the root (a mount loop).
TEST(Walk, NoFolderIsEnteredTwice) {
    varnoq::test::TempFolder temp;
    const fs::path root = temp.path() / "root";
    for (const char *d : {"a", "a/up", "b", "c"}) fs::create_directories(root / d);
    for (const char *f : {"a/one.txt", "a/up/two.txt", "b/one.txt", "c/three.txt"})
        varnoq::test::writeText(root / f, "x");
    varnoq::cli::WalkSettings settings;
    settings.recursive = true;
    settings.identify = [&](const fs::path &p) -> std::optional<varnoq::platform::FolderIdentity> {
        const std::string rel = fs::relative(p, root).generic_string();
        // The root and a/up share identity 1, a and b share 2, and c has 3. The other value, 7, is
        // the same for all folders, so id alone tells them apart.
        const uint64_t id = rel == "." || rel == "a/up" ? 1 : rel == "a" || rel == "b" ? 2 : 3;
        return varnoq::platform::FolderIdentity{7, id};
    };
    const std::atomic<bool> stop{false};
    std::vector<std::string> scanned;
    std::vector<std::string> skipped;
    varnoq::cli::Walker(settings, stop).walkArgument(root, [&](varnoq::cli::WalkItem &&item) {
        const std::string rel = fs::relative(item.path, root).generic_string();
        // An item without a ready outcome is a file still to be scanned. One with a ready outcome
        // was settled by the walk itself, such as a folder that was skipped.
        if (!item.ready) scanned.push_back(rel);
        else if (item.ready->status == Status::Skipped) skipped.push_back(rel);
    });
    // a is walked before b, so the shared files are reported under a, and b is skipped as already
    // seen. Neither a/up/two.txt nor b/one.txt may appear, although both exist on disk.
    EXPECT_EQ(scanned, (std::vector<std::string>{"a/one.txt", "c/three.txt"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"a/up", "b"}));
}

#if !defined(_WIN32)  // folder listings with entry types and symbolic links: POSIX
// Types come from the listing; where it gives none (Unknown) the entry is
// examined itself, never through a link. A listing that breaks off is an
// error, and what it listed is still walked, sorted.
TEST(Walk, TypesComeFromTheListingAndUnknownOnesFromTheEntry) {
    varnoq::test::TempFolder temp;
    const fs::path root = temp.path() / "root";
    fs::create_directories(root / "sub");
    for (const char *f : {"plain.txt", "untyped.txt", "sub/inner.txt"}) varnoq::test::writeText(root / f, "x");
    fs::create_symlink(root / "plain.txt", root / "link.txt");
    fs::create_symlink(root / "sub", root / "untyped-link");
    using varnoq::platform::ListedType;
    varnoq::cli::WalkSettings settings;
    settings.recursive = true;
    settings.list = [&](const fs::path &folder) {
        varnoq::platform::FolderListing listing = varnoq::platform::listFolder(folder);
        // Just the root gets an invented listing; sub is listed for real, so its file is found in
        // the ordinary way.
        if (folder != root) return listing;
        // The entries are out of order on purpose, to show that the walk sorts them. Neither gone
        // nor pipe exists on disk: gone has no type and fails when it is examined, while pipe is
        // refused on its listed type alone. untyped-link leads to the folder sub, so following it
        // would report inner.txt a second time.
        listing.entries = {{"untyped.txt", ListedType::Unknown}, {"plain.txt", ListedType::Regular},
                           {"link.txt", ListedType::Symlink}, {"untyped-link", ListedType::Unknown},
                           {"gone", ListedType::Unknown}, {"pipe", ListedType::Other},
                           {"sub", ListedType::Directory}};
        listing.listError = std::make_error_code(std::errc::io_error);
        return listing;
    };
    const std::atomic<bool> stop{false};
    std::vector<std::string> items;
    varnoq::cli::Walker(settings, stop).walkArgument(root, [&](varnoq::cli::WalkItem &&item) {
        // Works on the text of the path alone. fs::relative would resolve symbolic links, and
        // link.txt would then show up as plain.txt.
        std::string line = item.path.lexically_relative(root).generic_string();
        if (item.ready) line += " " + item.ready->message;
        items.push_back(line);
    });
    // The texts of system errors differ between platforms, so they are taken from the library at
    // run time instead of being spelled out.
    const std::string ioError = std::make_error_code(std::errc::io_error).message();
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
    // The failed examination of gone comes first, then the error of the root itself, shown as ".",
    // and then the other entries by name. The listing error does not keep sub from being entered.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "gone cannot examine: " + missing,
                         ". cannot list folder: " + ioError,
                         "link.txt symbolic link not followed",
                         "pipe not a regular file",
                         "plain.txt",
                         "sub/inner.txt",
                         "untyped-link symbolic link not followed",
                         "untyped.txt",
                     }));
}
#endif

// An installed system's signature folder is the default only once it holds
// a database: a fresh installation (empty folder) scans with the built-in
// signatures, and a half-written one (index only) is loaded so that its
// error shows instead of being hidden.
TEST(DefaultDatabase, SystemFolderOnlyOnceItHoldsAnIndex) {
    varnoq::test::TempFolder temp;
    const fs::path system = temp.path() / "varnoq";
    EXPECT_EQ(varnoq::frontend::defaultDatabaseFolder(""), std::nullopt) << "not configured";
    EXPECT_EQ(varnoq::frontend::defaultDatabaseFolder(system), std::nullopt) << "missing";
    fs::create_directories(system);
    EXPECT_EQ(varnoq::frontend::defaultDatabaseFolder(system), std::nullopt) << "empty";
    // The index file is empty, so its presence alone must be enough to choose the folder, whether
    // or not it can be loaded.
    varnoq::test::writeText(system / "qz100031.qzi", "");
    EXPECT_EQ(varnoq::frontend::defaultDatabaseFolder(system), system) << "holds an index";
}

}  // namespace
