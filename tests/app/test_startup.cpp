// Start-up (interactive and automatic, each failing step), the instance
// guard, the automatic-start switch and shutdown order.
#include <gtest/gtest.h>

#include "app/texts.h"
#include "tests/app/app_fixture.h"
#include "varnoq_app_settings.h"

namespace varnoq::app::testing {
namespace {

using Startup = AppFixture;

// Both paths serve as keys into platform.files, the fake's in-memory file store. They must match
// what start-up builds from the fake temporary folder: indexing with a wrong key yields an empty
// entry, and the comparison fails.
std::string indexPath() { return "/tmp/user/index.qzi"; }
std::string sigPath() { return "/tmp/user/sig.qzr"; }

TEST_F(Startup, InteractiveStartUnpacksLoadsPreparesAndStartsTheUpdateCheck) {
    window().onInitDialog();
    // Positions in the log are exact here: the menu entry comes first and the statement directly
    // after it, before any file is written.
    EXPECT_EQ(log.indexOf("menu:" + utf8(text::kAboutMenuItem)), 0);
    EXPECT_EQ(log.indexOf("statement"), 1);
    // Both files descrambled with the resource key, index first.
    const uint8_t k = resourceKey();
    // Each expected byte is the resource byte XORed with the key; with a key of 0x0F, 0x11 would
    // become 0x1E. The casts are needed because ^ yields an int, which a braced list of uint8_t
    // doesn't accept.
    EXPECT_EQ(platform.files[indexPath()], (std::vector<uint8_t>{uint8_t(0x11 ^ k), uint8_t(0x22 ^ k), uint8_t(0x33 ^ k)}));
    EXPECT_EQ(platform.files[sigPath()], (std::vector<uint8_t>{uint8_t(0x44 ^ k), uint8_t(0x55 ^ k)}));
    EXPECT_LT(log.indexOf("write:" + indexPath()), log.indexOf("write:" + sigPath()));
    ASSERT_EQ(engine.loads.size(), 1u);
    EXPECT_EQ(engine.loads[0], std::make_pair(indexPath(), sigPath()));
    EXPECT_EQ(platform.sleeps, (std::vector<uint32_t>{500, 500}));
    EXPECT_EQ(view.status(), text::kStatusNotStarted);
    EXPECT_TRUE(view.scanEnabled);
    EXPECT_FALSE(view.stopEnabled);
    // ASSERT rather than EXPECT: the lines below index three columns and would read past the end
    // of a shorter list.
    ASSERT_EQ(view.columns.size(), 3u);
    EXPECT_EQ(view.columns[0].heading, text::kColumnName);
    EXPECT_EQ(view.columns[0].width, 105);
    EXPECT_EQ(view.columns[1].alignment, ColumnAlignment::Centre);
    EXPECT_EQ(view.columns[1].width, 99);
    EXPECT_EQ(view.columns[2].width, 349);
    EXPECT_EQ(platform.detachedStarted, 1);
    EXPECT_TRUE(engine.calls().empty());  // no scan in the interactive start
    EXPECT_TRUE(view.boxes().empty());
    EXPECT_EQ(platform.localeCalls, 1);
}

TEST_F(Startup, AutomaticStartSkipsStatementAndUpdateAndScansAtOnce) {
    platform.arguments = {u"varnoq", u"k10"};
    platform.roots = {"/r"};
    platform.addFile("/r", "a.doc");
    window().onInitDialog();
    // The walk runs on a worker thread, so its calls and final status can be read only after this
    // wait.
    window().waitForWorkers();
    EXPECT_EQ(log.indexOf("statement"), -1);
    EXPECT_EQ(platform.detachedStarted, 0);
    EXPECT_EQ(engine.loads.size(), 1u);
    EXPECT_EQ(engine.callsFor("/r/a.doc"), 1);
    // The scan starts after the window is prepared.
    EXPECT_LT(log.indexOf("columns"), log.indexOf("status:" + utf8(text::kStatusScanning)));
    EXPECT_EQ(view.status(), text::kStatusFinished);
}

TEST_F(Startup, OfficeWarningComesBeforeTheStatusLineAndOnlyOnce) {
    // Two Office programs in different letter case are listed, yet exactly one box is expected.
    platform.programs = std::vector<std::u16string>{u"bash", u"WINWORD.EXE", u"excel.exe"};
    window().onInitDialog();
    ASSERT_EQ(view.boxes().size(), 1u);
    EXPECT_EQ(view.boxes()[0].first, text::kHintCaption);
    EXPECT_EQ(view.boxes()[0].second, text::kOfficeRunning);
    // Passing true matches by prefix. The box is known to exist by now, so a missing status line,
    // reported as -1, fails the comparison instead of slipping through.
    EXPECT_LT(log.indexOf("box:", true), log.indexOf("status:", true));
}

TEST_F(Startup, GiveUpEndsTheProcessWithStatusOneBeforeAnythingIsWritten) {
    view.statement = StatementResult::GiveUp;
    window().onInitDialog();
    // The fake records the exit status and the test process lives on, so the checks below also
    // show that start-up itself goes no further after asking to exit.
    EXPECT_EQ(platform.exitStatus, 1);
    EXPECT_TRUE(platform.files.empty());
    EXPECT_TRUE(engine.loads.empty());
}

// Each failing step stops start-up silently: no status, no columns, buttons
// as the template has them, no update check and no scan.
struct FailingStep {
    const char *name;
    // Runs after the fixture has set up working fakes and before onInitDialog, so each row breaks
    // just one thing.
    std::function<void(FakePlatform &, FakeEngine &)> arrange;
    // Whether the engine is still expected to load. It is false in every row, since a problem with
    // either file is enough to prevent the load.
    bool loads;
};

// The bool in the tuple selects the automatic start.
class StartupFailure : public AppFixture, public ::testing::WithParamInterface<std::tuple<FailingStep, bool>> {};

TEST_P(StartupFailure, StopsSilentlyInTheStateReached) {
    const auto &[step, automatic] = GetParam();
    if (automatic) platform.arguments = {u"varnoq", u"k10"};
    platform.roots = {"/r"};
    step.arrange(platform, engine);
    window().onInitDialog();
    EXPECT_EQ(engine.loads.size(), step.loads ? 1u : 0u);
    EXPECT_EQ(log.indexOf("status:", true), -1) << step.name;
    EXPECT_EQ(log.indexOf("columns"), -1);
    EXPECT_EQ(log.indexOf("scan-on"), -1);
    EXPECT_EQ(log.indexOf("stop-off"), -1);
    EXPECT_EQ(platform.detachedStarted, 0);
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(view.boxes().empty());
    // The statement is shown before the step that fails, so an interactive start has logged it
    // even here; an automatic start never does.
    EXPECT_EQ(log.indexOf("statement") >= 0, !automatic);
}

// The overlong folder is 251 characters by itself and 261 with "/index.qzi" added. The last row
// stops start-up only because no older files exist to load in place of the unwritten ones.
const FailingStep kFailingSteps[] = {
    {"no index resource", [](FakePlatform &p, FakeEngine &) { p.resources.erase(SignatureFile::Index); }, false},
    {"empty signature resource", [](FakePlatform &p, FakeEngine &) { p.resources[SignatureFile::Signatures] = {}; }, false},
    {"no temporary folder", [](FakePlatform &p, FakeEngine &) { p.tempFolder.reset(); }, false},
    {"temporary folder too long for the buffer",
     [](FakePlatform &p, FakeEngine &) { p.tempFolder = NativePath("/" + std::string(250, 't')); }, false},
    {"files cannot be written", [](FakePlatform &p, FakeEngine &) { p.writesFail = true; }, false},
};

// Five steps times two start modes give ten tests.
INSTANTIATE_TEST_SUITE_P(EachStep, StartupFailure,
                         ::testing::Combine(::testing::ValuesIn(kFailingSteps), ::testing::Bool()));

TEST_F(Startup, IndexFailureDoesNotTryTheSignatureFile) {
    platform.resources.erase(SignatureFile::Index);
    window().onInitDialog();
    // The signature resource is still intact, so an empty store shows that its unpacking was never
    // attempted.
    EXPECT_TRUE(platform.files.empty());
}

TEST_F(Startup, FailedEngineLoadIsNotDetectedAndTheScanEndsClean) {
    platform.arguments = {u"varnoq", u"k10"};
    engine.loadStatus = ENGINE_E_LOAD;
    platform.roots = {"/r"};
    platform.addFile("/r", "a.doc");
    // The file counts as scanned although the engine answers with an error, and that answer adds
    // no result row.
    engine.script["/r/a.doc"] = {Answer{ENGINE_E_NOT_LOADED}};
    window().onInitDialog();
    window().waitForWorkers();
    EXPECT_EQ(window().filesScanned(), 1);
    EXPECT_TRUE(view.rows().empty());
    ASSERT_EQ(view.boxes().size(), 1u);
    EXPECT_EQ(view.boxes()[0].second, text::kSummaryClean);
}

TEST_F(Startup, OlderFileSurvivesWhenTheNewOneCannotBeWrittenAndIsLoaded) {
    platform.files[indexPath()] = {1};
    platform.files[sigPath()] = {2};
    // What decides whether start-up goes on is that both files are present, not that this run
    // wrote them.
    platform.writesFail = true;
    window().onInitDialog();
    EXPECT_EQ(engine.loads.size(), 1u);
    EXPECT_EQ(view.status(), text::kStatusNotStarted);
}

TEST_F(Startup, FilesFromAnEarlierRunAreOverwritten) {
    platform.files[indexPath()] = {9, 9, 9, 9, 9};
    window().onInitDialog();
    // Five old bytes against three new ones: a write that didn't truncate would leave a size of 5.
    EXPECT_EQ(platform.files[indexPath()].size(), 3u);
}

TEST(AutoScanSwitch, OnlyAnExactLastK10) {
    struct Case {
        std::vector<std::u16string> args;
        bool automatic;
    };
    // The switch counts only as the last argument, after the program name, and is compared
    // exactly: case, a trailing blank or a leading dash each make it fail.
    const Case cases[] = {
        {{}, false},
        {{u"varnoq"}, false},
        {{u"k10"}, false},  // the program name alone
        {{u"varnoq", u"k10"}, true},
        {{u"varnoq", u"other", u"k10"}, true},
        {{u"varnoq", u"K10"}, false},
        {{u"varnoq", u"k10", u"x"}, false},
        {{u"varnoq", u"k10 "}, false},
        {{u"varnoq", u"-k10"}, false},
        {{u"varnoq", u"k1"}, false},
    };
    for (const Case &c : cases) {
        std::string shown;
        // The brackets make a trailing blank visible in a failure message, as in "[varnoq][k10 ]".
        for (const auto &a : c.args) shown += "[" + utf8(a) + "]";
        EXPECT_EQ(isAutoScanRequested(c.args), c.automatic) << shown;
    }
}

TEST(InstanceGuard, OnlyAnAcquiredGuardOpensTheWindowAndAMissingOneIsSaid) {
    struct Case {
        InstanceGuard guard;
        bool runs;
        bool message;
    };
    // A second instance ends without a word, while an unavailable guard is reported; the exit code
    // is 0 in all three cases.
    for (const Case c : {Case{InstanceGuard::Acquired, true, false}, Case{InstanceGuard::AlreadyRunning, false, false},
                         Case{InstanceGuard::Unavailable, false, true}}) {
        // A fresh log for each case keeps the guard request at position 0 and a message, if shown,
        // at position 1.
        EventLog log;
        FakePlatform platform(log);
        platform.guard = c.guard;
        bool ran = false;
        EXPECT_EQ(runApplication(platform, [&] { ran = true; }), 0);
        EXPECT_EQ(ran, c.runs);
        EXPECT_EQ(log.indexOf("guard:NoRepeat"), 0);
        const std::string message = "message:" + utf8(text::kHintCaption) + ":" + utf8(text::kNoInstanceGuard);
        EXPECT_EQ(log.indexOf(message) == 1, c.message) << (c.message ? "no message shown" : "a message shown");
    }
}

// ---- shutdown ----

class Shutdown : public AppFixture {
protected:
    // A walk of 50 files, slow enough that the close arrives mid-walk;
    // returns once the first file is being scanned.
    void startASlowScan() {
        platform.roots = {"/r"};
        for (int i = 0; i < 50; ++i) platform.addFile("/r", "f" + std::to_string(i));
        // Called on the worker thread. It touches a member that is destroyed before the base
        // fixture, so each test must stop the worker in its own body.
        engine.onScan = [this](const std::string &) {
            started = true;
            // At 2 ms or more per file, the 50 files take at least 100 ms, which leaves time to
            // close mid-walk.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        window().onInitDialog();
        window().scanCommand();
        while (!started) std::this_thread::yield();
    }
    // Atomic because the worker sets it while the test thread spins on it.
    std::atomic<bool> started{false};
};

TEST_F(Shutdown, CloseDuringAScanStopsTheWorkerThenDeletesTheFilesThenUnloads) {
    startASlowScan();
    // This call stops the worker and deletes the files; unloading the engine is left to onDestroy.
    window().onCloseRequest();
    EXPECT_FALSE(window().workerRunning());
    EXPECT_LT(window().filesScanned(), 50);
    window().onDestroy();
    const long lastScan = log.lastIndexOf("scan:");
    const long removeIndex = log.indexOf("remove:index.qzi");
    const long removeSig = log.indexOf("remove:sig.qzr");
    const long unload = log.indexOf("unload");
    // Without this check, a lastScan of -1 would satisfy the first comparison even though nothing
    // was scanned.
    ASSERT_GE(lastScan, 0);
    EXPECT_LT(lastScan, removeIndex);
    EXPECT_LT(removeIndex, removeSig);
    EXPECT_LT(removeSig, unload);
    EXPECT_TRUE(platform.files.empty());
    EXPECT_TRUE(view.boxes().empty());  // a stopped walk shows no summary
    EXPECT_EQ(engine.unloads, 1);
}

TEST_F(Shutdown, AFileDeletedByHandKeepsTheOtherOne) {
    window().onInitDialog();
    // Deletion goes ahead only when both files are present, so losing one leaves the other in
    // place.
    platform.files.erase(sigPath());
    window().onCloseRequest();
    EXPECT_EQ(platform.files.count(indexPath()), 1u);
    EXPECT_EQ(log.indexOf("remove:", true), -1);
}

TEST_F(Shutdown, EnterOrEscapeSkipsTheDeletionButStillStopsTheWorkerBeforeUnloading) {
    startASlowScan();
    // onDestroy without a preceding onCloseRequest: it has to stop the worker itself, or a scan
    // could still reach the engine after the unload.
    window().onDestroy();
    EXPECT_LT(log.lastIndexOf("scan:"), log.indexOf("unload"));
    EXPECT_EQ(platform.files.size(), 2u);
    window().onDestroy();  // once only
    EXPECT_EQ(engine.unloads, 1);
}

}  // namespace
}  // namespace varnoq::app::testing
