// The scan worker: per-file decisions, re-scans, counters, summaries, the
// walk's order and skips, Stop, and a Scan while a summary is still shown.
#include <gtest/gtest.h>

#include "app/texts.h"
#include "tests/app/app_fixture.h"

namespace varnoq::app::testing {
namespace {

using Worker = AppFixture;

constexpr Answer kClean{ENGINE_OK, 0, 0};
constexpr Answer kInfectedCleaned{ENGINE_OK, 1, 1};
constexpr Answer kInfectedNotCleaned{ENGINE_OK, 1, 0};
constexpr Answer kError{ENGINE_E_FAILED, 0, 0};

struct FileCase {
    const char *name;
    std::vector<Answer> answers;
    int calls;                     // engine calls for the file
    std::optional<ResultKind> row; // the row it gives, if any
    int viruses;
    bool trashed;
};

std::vector<Answer> repeat(Answer a, int n) { return std::vector<Answer>(static_cast<std::size_t>(n), a); }
std::vector<Answer> concat(std::vector<Answer> a, const std::vector<Answer> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PerFile : public AppFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PerFile, DecisionRowCountersAndTrash) {
    const FileCase &c = GetParam();
    platform.roots = {"/r"};
    platform.addFile("/r", "doc.doc");
    const std::string path = "/r/doc.doc";
    engine.script[path] = std::deque<Answer>(c.answers.begin(), c.answers.end());
    scanAndWait();
    EXPECT_EQ(engine.callsFor(path), c.calls);
    EXPECT_EQ(window().filesScanned(), 1);
    EXPECT_EQ(window().virusesFound(), c.viruses);
    const auto rows = view.rows();
    if (c.row) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (Row{u"doc.doc", std::u16string(resultText(*c.row)), u16(path)}));
    } else {
        EXPECT_TRUE(rows.empty());
    }
    EXPECT_EQ(platform.trashed.size(), c.trashed ? 1u : 0u);
    // Every call: cleaning requested, scan flags 0; the first on a zeroed record.
    const auto calls = engine.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls[0].zeroed);
    for (const auto &call : calls) {
        EXPECT_EQ(call.requestFlags, REQUEST_CLEAN);
        EXPECT_EQ(call.flags, 0u);
    }
    EXPECT_EQ(view.currentFile(), u16(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerFile,
    ::testing::Values(
        FileCase{"clean", {kClean}, 1, std::nullopt, 0, false},
        FileCase{"first scan fails", {kError}, 1, std::nullopt, 0, false},
        FileCase{"not loaded", {Answer{ENGINE_E_NOT_LOADED}}, 1, std::nullopt, 0, false},
        // An encrypted document nobody could open: a row of its own, no virus, left in place.
        FileCase{"encrypted, not opened", {Answer{ENGINE_E_ENCRYPTED}}, 1, RESULT_ENCRYPTED, 0, false},
        FileCase{"removal fails", {kInfectedNotCleaned}, 1, RESULT_RECYCLED, 1, true},
        FileCase{"cleaned, then clean", {kInfectedCleaned, kClean}, 2, RESULT_CLEANED, 1, false},
        FileCase{"cleaned, re-scan fails", {kInfectedCleaned, kError}, 2, RESULT_SCAN_ERROR, 1, false},
        // A scan its limit cut short is listed, never passed as clean nor counted as a virus.
        FileCase{"cut short by its limit", {Answer{ENGINE_E_LIMIT}}, 1, RESULT_LIMIT_EXCEEDED, 0, false},
        FileCase{"cleaned, re-scan cut short", {kInfectedCleaned, Answer{ENGINE_E_LIMIT}}, 2, RESULT_LIMIT_EXCEEDED,
                 1, false},
        FileCase{"cleaned, then removal fails", {kInfectedCleaned, kInfectedNotCleaned}, 2, RESULT_RECYCLED, 1, true},
        FileCase{"two viruses, two passes", {kInfectedCleaned, kInfectedCleaned, kClean}, 3, RESULT_CLEANED, 1, false},
        // The 19th re-scan (20th call) still may come back clean...
        FileCase{"clean on the last re-scan", concat(repeat(kInfectedCleaned, 19), {kClean}), 20, RESULT_CLEANED, 1,
                 false},
        // ...but a file still infected after it stays where it is.
        FileCase{"still infected after 19 re-scans", {kInfectedCleaned}, 20, RESULT_SCAN_ERROR, 1, false}),
    [](const ::testing::TestParamInfo<FileCase> &param) {
        std::string n = param.param.name;
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

// What the real engine adds to the scripted passes: a re-scan that refused
// to edit a file changed since the pass before. One that holds a virus is
// recycled like any file whose virus was not removed; one found clean stays.
TEST_F(Worker, AFileChangedBetweenPassesIsRecycledOnlyWhenItHoldsAVirus) {
    platform.roots = {"/r"};
    platform.addFile("/r", "infected.doc");
    platform.addFile("/r", "clean.doc");
    engine.cleanReport = [](const std::string &path, ScanResult &result, CleanReport &report) {
        result.detected = 1;
        result.cleaned = 1;
        report.outcome = CleanOutcome::NotCleaned;
        report.passes = 2;
        report.reason = "the file changed during the scan";
        report.foundOnLastPass = path == "/r/infected.doc";
        return ENGINE_OK;
    };
    scanAndWait();
    EXPECT_EQ(view.rows(), (std::vector<Row>{
                               Row{u"infected.doc", std::u16string(text::kResultRecycled), u16("/r/infected.doc")},
                               Row{u"clean.doc", std::u16string(text::kResultCleaned), u16("/r/clean.doc")}}));
    EXPECT_EQ(platform.trashed, (std::vector<std::string>{"/r/infected.doc"}));
    EXPECT_EQ(window().virusesFound(), 2);
}

TEST_F(Worker, SummaryWithCountsAndTheEndSequence) {
    platform.roots = {"/r"};
    for (int i = 0; i < 1000; ++i) platform.addFile("/r", "f" + std::to_string(i));
    for (int i : {10, 500, 999}) engine.script["/r/f" + std::to_string(i)] = {kInfectedNotCleaned};
    scanAndWait();
    ASSERT_EQ(view.boxes().size(), 1u);
    EXPECT_EQ(view.boxes()[0].first, u"注意");
    EXPECT_EQ(view.boxes()[0].second, u"完成！共扫描文件1000个，发现并删除3个病毒！");
    EXPECT_EQ(view.rows().size(), 3u);
    // Status, Scan enabled, the box, then Stop disabled.
    const long status = log.indexOf("status:" + utf8(text::kStatusFinished));
    const long box = log.indexOf("box:", true);
    EXPECT_LT(status, log.lastIndexOf("scan-on"));
    EXPECT_LT(log.lastIndexOf("scan-on"), box);
    EXPECT_LT(box, log.lastIndexOf("stop-off"));
}

TEST_F(Worker, SummaryWithoutVirusesHasNoNumbers) {
    EXPECT_EQ(summaryText(1000, 0), u"扫描完成，没有发现病毒！");
    EXPECT_EQ(summaryText(1, 1), u"完成！共扫描文件1个，发现并删除1个病毒！");
    platform.roots = {"/r"};
    platform.addFile("/r", "a");
    scanAndWait();
    ASSERT_EQ(view.boxes().size(), 1u);
    EXPECT_EQ(view.boxes()[0].second, u"扫描完成，没有发现病毒！");
}

TEST_F(Worker, ScanCommandResetsListButtonsStatusAndCounters) {
    platform.roots = {"/r"};
    platform.addFile("/r", "a");
    engine.script["/r/a"] = {kInfectedNotCleaned};
    scanAndWait();
    scanAndWait();
    EXPECT_EQ(window().filesScanned(), 1);
    EXPECT_EQ(window().virusesFound(), 1);
    EXPECT_EQ(view.rows().size(), 1u);
    const long clear = log.lastIndexOf("clear");
    EXPECT_EQ(log.events()[static_cast<std::size_t>(clear) + 1], "scan-off");
    EXPECT_EQ(log.events()[static_cast<std::size_t>(clear) + 2], "stop-on");
    EXPECT_EQ(log.events()[static_cast<std::size_t>(clear) + 3], "status:" + utf8(text::kStatusScanning));
}

TEST_F(Worker, DepthFirstInListingOrderAcrossRootsInTheirOrder) {
    platform.roots = {"/b", "/a", "/missing"};
    platform.addFile("/b", "1");
    platform.addFolder("/b", "sub");
    platform.addFile("/b/sub", "2");
    platform.addFolder("/b/sub", "deeper");
    platform.addFile("/b/sub/deeper", "3");
    platform.addFile("/b/sub", "4");
    platform.addFile("/b", "5");
    platform.addFile("/a", "6");
    scanAndWait();
    std::vector<std::string> order;
    for (const auto &c : engine.calls()) order.push_back(c.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/b/1", "/b/sub/2", "/b/sub/deeper/3", "/b/sub/4", "/b/5", "/a/6"}));
    EXPECT_EQ(window().filesScanned(), 6);
}

TEST_F(Worker, DotFoldersSkippedDotFilesScannedLinksNeverVisited) {
    platform.roots = {"/r"};
    platform.addFolder("/r", ".");
    platform.addFolder("/r", "..");
    platform.addFolder("/r", ".git");
    platform.addFile("/r/.git", "config");
    platform.addFile("/r", ".profile");
    platform.tree["/r"].push_back(FolderEntry{"link", EntryKind::Skipped});
    scanAndWait();
    ASSERT_EQ(engine.calls().size(), 1u);
    EXPECT_EQ(engine.calls()[0].path, "/r/.profile");
    EXPECT_EQ(window().filesScanned(), 1);
    for (const auto &f : platform.opened) EXPECT_EQ(f, "/r");
}

TEST_F(Worker, NamesJoinWithTheNativeSeparatorAndARootThatEndsInOneGetsNoSecond) {
    const NativePath::string_type separator(1, NativePath::preferred_separator);
    platform.roots = {NativePath(separator), "/r"};
    platform.addFile("/", "a.doc");
    platform.addFile("/r", "b.doc");
    engine.script["/a.doc"] = {kInfectedNotCleaned};
    scanAndWait();
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0].name, u"a.doc");
    EXPECT_EQ(view.rows()[0].path, u"/a.doc");
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].native.native(), separator + NativePath("a.doc").native());
    EXPECT_EQ(calls[1].native.native(), NativePath("/r").native() + separator + NativePath("b.doc").native());
}

TEST(DriveRoots, CToYWithoutSeparator) {
    const std::vector<NativePath> roots = driveLetterRoots();
    ASSERT_EQ(roots.size(), 23u);
    EXPECT_EQ(roots.front(), NativePath("C:"));
    EXPECT_EQ(roots.back(), NativePath("Y:"));
    for (const char *absent : {"A:", "B:", "Z:"}) EXPECT_EQ(std::count(roots.begin(), roots.end(), NativePath(absent)), 0);
}

// Paths that do not fit the 260-unit buffers are skipped, never cut: a cut
// path could name another file.
TEST_F(Worker, PathsLongerThanTheBufferAreSkippedNeverCut) {
    const std::string root = "/r";
    platform.roots = {root};
    // "/r/" + name: 259 units fit, 260 do not.
    const std::string fits(256, 'a');
    const std::string tooLong(257, 'b');
    platform.addFile(root, fits);
    platform.addFile(root, tooLong);
    // A folder whose listing pattern (folder + "\*.*") would not fit.
    const std::string deepFolder(253, 'd');  // "/r/" + 253 = 256 units, + 4 = 260
    platform.addFolder(root, deepFolder);
    platform.addFile(root + "/" + deepFolder, "x");
    // Units, not bytes: 200 Chinese characters are 600 bytes but fit.
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "文";
    platform.addFile(root, chinese);
    scanAndWait();
    std::vector<std::string> scanned;
    for (const auto &c : engine.calls()) scanned.push_back(c.path);
    EXPECT_EQ(scanned, (std::vector<std::string>{root + "/" + fits, root + "/" + chinese}));
    EXPECT_EQ(window().filesScanned(), 2);
    EXPECT_EQ(std::count(platform.opened.begin(), platform.opened.end(), root + "/" + deepFolder), 0);
    // A shorter cut of the long name was never handed to the engine.
    for (const auto &s : scanned) EXPECT_EQ(s.find("bbb"), std::string::npos);
}

TEST_F(Worker, StopMidWalkFinishesTheFileThenEndsWithoutSummary) {
    platform.roots = {"/r", "/s"};
    platform.addFile("/r", "1");
    platform.addFile("/r", "2");
    platform.addFolder("/r", "sub");
    platform.addFile("/r/sub", "3");
    platform.addFile("/r", "4");
    platform.addFile("/s", "5");
    // Stop arrives while file 2 (infected, cleaned in two passes) is scanned.
    engine.script["/r/2"] = {kInfectedCleaned, kInfectedCleaned, kClean};
    engine.onScan = [&](const std::string &p) {
        if (p == "/r/2") window().requestStop();
    };
    window().scanCommand();
    while (window().workerRunning()) std::this_thread::yield();
    window().stopCommand();
    EXPECT_FALSE(window().workerRunning());
    EXPECT_EQ(engine.callsFor("/r/2"), 3);  // its re-scans included
    EXPECT_EQ(engine.callsFor("/r/sub/3") + engine.callsFor("/r/4") + engine.callsFor("/s/5"), 0);
    ASSERT_EQ(view.rows().size(), 1u);  // the rows so far remain
    EXPECT_EQ(view.rows()[0].result, text::kResultCleaned);
    EXPECT_TRUE(view.boxes().empty());
    EXPECT_EQ(log.indexOf("status:" + utf8(text::kStatusFinished)), -1);
    EXPECT_EQ(view.status(), text::kStatusStopped);
    EXPECT_TRUE(view.scanEnabled);
    EXPECT_FALSE(view.stopEnabled);
    EXPECT_EQ(window().filesScanned(), 2);
}

TEST_F(Worker, StopEndsTheScanInProgressAndListsItsFileAsStopped) {
    platform.roots = {"/r"};
    for (const char *name : {"1", "2", "3"}) platform.addFile("/r", name);
    engine.honoursCancel = true;
    // Stop arrives while file 2 (infected, cleanable) is being scanned.
    engine.script["/r/2"] = {kInfectedCleaned, kClean};
    engine.onScan = [&](const std::string &p) {
        if (p == "/r/2") window().requestStop();
    };
    window().scanCommand();
    while (window().workerRunning()) std::this_thread::yield();
    window().stopCommand();
    EXPECT_TRUE(engine.cancelPassed);
    EXPECT_EQ(engine.callsFor("/r/2"), 1);
    EXPECT_EQ(engine.callsFor("/r/3"), 0);
    EXPECT_EQ(view.rows(), (std::vector<Row>{Row{u"2", std::u16string(text::kResultStopped), u16("/r/2")}}));
    EXPECT_EQ(window().virusesFound(), 0);
    EXPECT_TRUE(platform.trashed.empty());
    EXPECT_TRUE(view.boxes().empty());
}

TEST_F(Worker, StopWithoutWorkerOnlyChangesButtonsAndStatus) {
    window().stopCommand();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"scan-on", "stop-off", "status:" + utf8(text::kStatusStopped)}));
}

TEST_F(Worker, ScanWhileTheSummaryIsShownStartsANewWalkAndTheOldWorkerDisablesStop) {
    platform.roots = {"/r"};
    platform.addFile("/r", "a");
    view.boxesBlock = true;
    window().scanCommand();
    while (view.waitingBoxes() < 1) std::this_thread::yield();
    EXPECT_TRUE(view.scanEnabled);  // enabled before the box
    window().scanCommand();         // a second walk beside the waiting one
    while (view.waitingBoxes() < 2) std::this_thread::yield();
    view.release();
    view.release();
    window().waitForWorkers();
    EXPECT_EQ(engine.callsFor("/r/a"), 2);
    EXPECT_EQ(view.boxes().size(), 2u);
    EXPECT_FALSE(window().workerRunning());
}

}  // namespace
}  // namespace varnoq::app::testing
