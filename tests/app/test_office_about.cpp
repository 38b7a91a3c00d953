// The Office check, the updater's command line and exit codes, the blink
// and the About command.
#include <gtest/gtest.h>

#include "app/texts.h"
#include "tests/app/app_fixture.h"
#include "varnoq_app_settings.h"

namespace varnoq::app::testing {
namespace {

// The whole name has to match, with only the case of its letters ignored. A missing or cut
// extension, a longer name on either side, a trailing blank and an empty name each give false.
TEST(OfficeNames, ThreeFullNamesInAnyCase) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"winword.exe", true},     {u"WINWORD.EXE", true},   {u"Excel.Exe", true},
        {u"POWERPNT.exe", true},    {u"winword", false},      {u"winword.exe.bak", false},
        {u"mywinword.exe", false},  {u"excel.ex", false},     {u"msaccess.exe", false},
        {u"outlook.exe", false},    {u"powerpnt.exe ", false}, {u"", false},
    };
    // The name goes into the failure message, so a failing row of the table can be told from the
    // others.
    for (const auto &[name, office] : cases) EXPECT_EQ(isOfficeProgramName(name), office) << utf8(name);
}

// The program list stays the same while the privilege is switched off, so the 0 in that step comes
// from the privilege alone.
TEST(OfficeCheck, NeedsPrivilegeAndAProcessList) {
    EventLog log;
    FakePlatform platform(log);
    platform.programs = std::vector<std::u16string>{u"init", u"EXCEL.EXE"};
    EXPECT_EQ(isOfficeRunning(platform), 1);
    platform.privilege = false;
    EXPECT_EQ(isOfficeRunning(platform), 0);
    platform.privilege = true;
    // This is no list at all, unlike the later list that is present but names no Office program.
    // Both give 0.
    platform.programs.reset();
    EXPECT_EQ(isOfficeRunning(platform), 0);
    platform.programs = std::vector<std::u16string>{u"bash", u"soffice.bin"};
    EXPECT_EQ(isOfficeRunning(platform), 0);
}

class Updater : public AppFixture {
protected:
    // runUpdater looks for the updater in the folder of this path: /opt/varnoq/varnoq leads to
    // /opt/varnoq/qzupdate.
    Updater() { platform.executable = NativePath("/opt/varnoq/varnoq"); }
    // The update check starts from onInitDialog, so a test must set updaterExit before it calls
    // this.
    void startInteractively() { window().onInitDialog(); }
};

TEST_F(Updater, RunsQzupdateBesideTheToolWithTheFixedCommandLine) {
    platform.updaterExit = 0;
    ASSERT_TRUE(runUpdater(platform));
    ASSERT_EQ(platform.launched.size(), 1u);
    EXPECT_EQ(platform.launched[0].first, "/opt/varnoq/qzupdate");
    // The first word keeps the .exe ending although the file launched is plain qzupdate. The last
    // word is the tool's own file name.
    EXPECT_EQ(platform.launched[0].second, u"qzupdate.exe A00000010 v1.8 varnoq");
    // A blank in the tool's name is passed on without quotes, so a receiver that splits at blanks
    // sees two arguments, "My" and "Tool".
    EXPECT_EQ(updaterCommandLine(u"My Tool.exe"), u"qzupdate.exe A00000010 v1.8 My Tool.exe");
}

TEST_F(Updater, FailsWithoutExecutableOrUpdater) {
    // An empty exit code makes the fake's start fail. The attempt is still recorded in launched,
    // which is why the count at the end is 1 and not 0.
    platform.updaterExit.reset();
    EXPECT_FALSE(runUpdater(platform));
    platform.updaterExit = 100;
    platform.executable.reset();
    EXPECT_FALSE(runUpdater(platform));
    // The path has 1 + 260 + 7 = 268 characters. runUpdater gives up on it before any launch, as
    // it does without an executable path.
    platform.executable = NativePath("/" + std::string(260, 'x') + "/varnoq");
    EXPECT_FALSE(runUpdater(platform));
    EXPECT_EQ(platform.launched.size(), 1u);  // only the start that failed
}

TEST_F(Updater, ExitCode100StartsTheBlink) {
    platform.updaterExit = 100;
    startInteractively();
    EXPECT_TRUE(window().updateAvailable());
    EXPECT_GE(log.indexOf("timer-start"), 0);
    EXPECT_TRUE(platform.urls.empty());
}

TEST_F(Updater, ExitCode101OpensTheToolsPageAtOnce) {
    platform.updaterExit = 101;
    startInteractively();
    EXPECT_FALSE(window().updateAvailable());
    EXPECT_EQ(log.indexOf("timer-start"), -1);
    EXPECT_EQ(platform.urls, (std::vector<std::u16string>{std::u16string(settings::kToolsPage)}));
}

TEST_F(Updater, OtherExitCodesAndAMissingUpdaterDoNothing) {
    // 99 and 102 lie just beside the two codes that have an effect, and the empty optional is an
    // updater that could not be started. Every round builds its own window and fakes, so nothing
    // carries over from one code to the next.
    for (std::optional<int> code : {std::optional<int>(0), std::optional<int>(1), std::optional<int>(99),
                                    std::optional<int>(102), std::optional<int>(228), std::optional<int>()}) {
        EventLog log2;
        FakePlatform p(log2);
        FakeView v(log2);
        FakeEngine e(log2);
        p.resources = platform.resources;
        // Without the executable path runUpdater would fail at once, and the exit codes would
        // never be looked at.
        p.executable = platform.executable;
        p.updaterExit = code;
        MainWindowLogic w(v, p, e);
        w.onInitDialog();
        EXPECT_FALSE(w.updateAvailable());
        EXPECT_EQ(log2.indexOf("timer-start"), -1);
        EXPECT_TRUE(p.urls.empty());
        // This shows that the check was really started, so the missing timer and page above are
        // not due to a check that never ran.
        EXPECT_EQ(p.detachedStarted, 1);
    }
}

TEST_F(Updater, AnUpdaterEndingAfterTheWindowIsGoneTouchesNothing) {
    platform.updaterExit = 100;
    // The null window stands for one already destroyed. The thread function is called directly,
    // and code 100 would start the blink if a window were still linked.
    auto link = std::make_shared<UpdateLink>(nullptr, platform);
    EXPECT_EQ(updateCheckThread(link), 0);
    EXPECT_EQ(log.indexOf("timer-start"), -1);
}

// ---- blink and About ----

class Blink : public Updater {
protected:
    // The base constructor has already run, and a test may still replace the code before
    // startInteractively.
    Blink() { platform.updaterExit = 100; }
};

TEST_F(Blink, AlternatesCaptionAndFiveFramesTenMillisecondsApart) {
    startInteractively();
    // Pauses recorded during the start are dropped, so the list below holds only those made by the
    // ticks.
    platform.sleeps.clear();
    window().onTimer(kBlinkTimerId);
    EXPECT_EQ(view.aboutCaption, text::kAboutButtonSpaced);
    EXPECT_TRUE(window().blinkPhase());
    EXPECT_TRUE(view.frames.empty());
    window().onTimer(kBlinkTimerId);
    EXPECT_EQ(view.frames, (std::vector<int>{0, 1, 2, 3, 4}));
    // Five frames need four pauses: one between each pair and none after the last.
    EXPECT_EQ(platform.sleeps, (std::vector<uint32_t>{10, 10, 10, 10}));
    EXPECT_FALSE(window().blinkPhase());
    window().onTimer(2);  // another timer: nothing
    EXPECT_FALSE(window().blinkPhase());
}

TEST_F(Blink, NoDrawingSurfacePaintsNothingButStillClearsThePhase) {
    startInteractively();
    view.drawable = false;
    window().onTimer(kBlinkTimerId);
    platform.sleeps.clear();
    window().onTimer(kBlinkTimerId);
    EXPECT_TRUE(view.frames.empty());
    EXPECT_TRUE(platform.sleeps.empty());
    EXPECT_FALSE(window().blinkPhase());
}

TEST_F(Blink, NothingBeforeAnUpdateIsKnown) {
    platform.updaterExit = 0;
    startInteractively();
    window().onTimer(kBlinkTimerId);
    EXPECT_FALSE(window().blinkPhase());
    EXPECT_EQ(log.indexOf("caption:", true), -1);
}

TEST_F(Blink, AboutStopsTheBlinkAndOpensTheToolsPageOnce) {
    startInteractively();
    window().onTimer(kBlinkTimerId);
    window().aboutCommand();
    // The stop is the very next event after the dialog, so the blink goes on until the dialog has
    // returned.
    EXPECT_EQ(log.lastIndexOf("about-dialog") + 1, log.lastIndexOf("timer-stop"));
    EXPECT_FALSE(window().updateAvailable());
    EXPECT_EQ(platform.urls.size(), 1u);
    window().onTimer(kBlinkTimerId);  // a tick still queued: ignored
    window().aboutCommand();         // only the dialog now
    EXPECT_EQ(platform.urls.size(), 1u);
    // About does not restore the caption: it stays as the one tick before it left it.
    EXPECT_EQ(view.aboutCaption, text::kAboutButtonSpaced);
}

TEST_F(Blink, SystemMenuAboutShowsOnlyTheDialog) {
    startInteractively();
    EXPECT_TRUE(window().onSysCommand(16));
    // 16 | 0x3 is 19, which must still be taken for command 16.
    EXPECT_TRUE(window().onSysCommand(16 | 0x3));  // low bits are the system's
    EXPECT_FALSE(window().onSysCommand(0xF060));   // SC_CLOSE: default handling
    EXPECT_TRUE(window().updateAvailable());
    EXPECT_EQ(log.indexOf("timer-stop"), -1);
    EXPECT_TRUE(platform.urls.empty());
}

TEST_F(Updater, AboutWithoutUpdateKeepsTheCaption) {
    platform.updaterExit = 0;
    startInteractively();
    window().aboutCommand();
    EXPECT_EQ(log.indexOf("caption:", true), -1);
    EXPECT_TRUE(platform.urls.empty());
}

}  // namespace
}  // namespace varnoq::app::testing
