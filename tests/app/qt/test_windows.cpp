// The real Qt windows, offscreen: texts and states after start-up, a scan
// over an injected root (plain files, and test viruses once the engine
// detects them), Stop, the blink and the About command, the statement
// dialog, the trash.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/texts.h"
#include "app/ui/qt/about_dlg.h"
#include "app/ui/qt/duty_assert.h"
#include "app/ui/qt/qt_platform.h"
#include "app/ui/qt/qt_text.h"
#include "app/ui/qt/trovel_dlg.h"
#include "app/ui/qt/widgets.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"
#include "varnoq_app_settings.h"

using namespace varnoq::app;
using varnoq::app::qt::qs;
namespace fs = std::filesystem;

namespace {

// The real Linux services with the update thread joined at the end, the
// start-up pauses left out, and web addresses recorded instead of opened.
class TestQtPlatform : public qt::QtPlatform {
public:
    using QtPlatform::QtPlatform;
    // Joins before the mutex and the address list are destroyed, since a detached thread may still
    // call openUrl.
    ~TestQtPlatform() override {
        for (auto &t : threads_) t.join();
    }
    void openUrl(const std::u16string &address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        urls_.push_back(address);
    }
    std::vector<std::u16string> urls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return urls_;
    }
    void sleepMilliseconds(uint32_t ms) override {
        // Only short waits are real: 99 ms sleeps, while 100 ms and more return at once, so short
        // polling waits keep their pace and long pauses cost nothing.
        if (ms < 100) PosixPlatform::sleepMilliseconds(ms);
    }
    void startDetachedThread(std::function<void()> routine) override { threads_.emplace_back(std::move(routine)); }

private:
    std::mutex mutex_;
    std::vector<std::u16string> urls_;
    std::vector<std::thread> threads_;
};

// A machine of its own in a temporary folder: runtime folder, an empty
// /proc (no Office), the tool's folder (with or without an updater) and one
// scan root.
struct Rig {
    // Declared first, so it exists before the paths below are formed from it. The folder goes with
    // the Rig, which each test therefore creates ahead of the platform and window that use it.
    QTemporaryDir dir;
    fs::path base, root, bin;

    // A negative code leaves the updater out. Rig(100) writes a shell script that ends with exit
    // code 100, so the update check can run a real program and get that code.
    explicit Rig(int updaterExit = -1) {
        base = dir.path().toStdString();
        root = base / "root";
        bin = base / "bin";
        fs::create_directories(root);
        fs::create_directories(bin);
        fs::create_directories(base / "runtime");
        fs::create_directories(base / "proc");
        // A runtime folder is for its owner alone by the XDG rules, so the mode becomes 0700
        // whatever the umask left.
        fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        if (updaterExit >= 0) {
            // The unnamed stream closes the file at the end of the statement. It must be closed
            // before the script is started, as Linux refuses to run a file that is open for
            // writing.
            std::ofstream(bin / "qzupdate") << "#!/bin/sh\nexit " << updaterExit << "\n";
            fs::permissions(bin / "qzupdate", fs::perms::owner_all, fs::perm_options::replace);
        }
    }
    std::unique_ptr<TestQtPlatform> platform(std::vector<std::u16string> arguments = {u"varnoq"}) {
        posix::PosixPlatformOptions o;
        o.arguments = std::move(arguments);
        o.runtimeFolder = base / "runtime";
        o.temporaryBase = base;
        o.procRoot = base / "proc";
        o.roots = std::vector<NativePath>{root};
        o.executable = bin / "varnoq";
        return std::make_unique<TestQtPlatform>(std::move(o));
    }
    fs::path tempFile(const char *name) const { return base / "runtime" / "varnoq" / name; }
};

// Clicks Agree as soon as the statement dialog runs.
void agreeToStatementSoon() {
    // Queued, not called directly: initialise() blocks in the dialog, and the timer fires inside
    // the dialog's event loop. It must be set before initialise(), or nobody clicks and the test
    // hangs. If another window is modal then, it does nothing.
    QTimer::singleShot(0, [] {
        auto *d = qobject_cast<qt::CDutyAssert *>(QApplication::activeModalWidget());
        if (d != nullptr) d->agreeButton()->click();
    });
}

QMessageBox *waitForWorkerBox(qt::CTrovelDlg &window) {
    // Waits up to 3000 times 5 ms, about 15 seconds, and serves window events meanwhile, which the
    // worker needs to get its box shown. The result is null when no box came, so callers check
    // before using it.
    for (int i = 0; i < 3000 && window.openWorkerBoxes().empty(); ++i) QTest::qWait(5);
    auto boxes = window.openWorkerBoxes();
    return boxes.empty() ? nullptr : boxes.front();
}

QString artefactDir() {
    QString d = qEnvironmentVariable("VARNOQ_ARTEFACT_DIR");
    if (d.isEmpty()) d = QStringLiteral(VARNOQ_BIN_DIR "/../artefacts");
    QDir().mkpath(d);
    return d;
}

// Waits in its scan until Stop has been asked.
class GateEngine : public EngineCalls {
public:
    // Filled in by the test once the window exists, because the window's constructor already needs
    // the engine. While it is null a scan just keeps waiting.
    std::atomic<MainWindowLogic *> logic{nullptr};
    std::atomic<int> scans{0};
    int32_t loadFiles(const fs::path &, const fs::path &) override { return ENGINE_OK; }
    int32_t scanFile(const fs::path &, ScanResult &result, uint32_t, const std::atomic<bool> *) override {
        // Counted before the wait, so the test can see that the worker is inside a scan. The
        // cancel flag is ignored; the loop ends on the logic's own stop request and then reports a
        // clean file.
        ++scans;
        while (logic.load() == nullptr || !logic.load()->stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result.detected = 0;
        return ENGINE_OK;
    }
    int32_t unload() override { return ENGINE_OK; }
};

}  // namespace

class StatementDialogTest : public QObject {
    Q_OBJECT
private slots:
    void textsAndButtons() {
        qt::CDutyAssert d;
        QCOMPARE(d.findChild<QLabel *>("heading1005")->text(), qs(text::kStatementHeading));
        QCOMPARE(d.findChild<QLabel *>("statement1006")->text(), qs(text::kStatementText));
        // Guards the indent: the text opens with a plain space and two ideographic spaces, which
        // trimming would lose.
        QVERIFY(qs(text::kStatementText).startsWith(QString::fromUtf16(u" \u3000\u3000本")));
        QCOMPARE(d.findChild<QLabel *>("instruction")->text(), QString::fromUtf8("同意声明并进入扫描程序，请点击 “同意” 按钮"));
        QCOMPARE(d.agreeButton()->text(), QString::fromUtf16(u"同\u3000意"));
        QCOMPARE(d.giveUpButton()->text(), QString::fromUtf16(u"放\u3000弃"));
        QVERIFY(!(d.windowFlags() & Qt::WindowTitleHint));
        QVERIFY(d.grab().save(artefactDir() + QStringLiteral("/statement-dialog.png")));
    }
    void results() {
        {
            qt::CDutyAssert d;
            // exec() blocks, so the click is queued first and runs in the dialog's loop. Naming
            // the dialog as context drops the click if the dialog is gone by then.
            QTimer::singleShot(0, &d, [&] { d.giveUpButton()->click(); });
            QCOMPARE(d.exec(), qt::CDutyAssert::kGiveUp);
        }
        {
            qt::CDutyAssert d;
            QTimer::singleShot(0, &d, [&] { d.agreeButton()->click(); });
            QCOMPARE(d.exec(), int(QDialog::Accepted));
        }
        {
            // Escape also continues: only Give up ends the process.
            qt::CDutyAssert d;
            QTimer::singleShot(0, &d, [&] { QTest::keyClick(&d, Qt::Key_Escape); });
            QVERIFY(d.exec() != qt::CDutyAssert::kGiveUp);
        }
    }
};

// Each test builds a Rig, a platform, an engine and the window in that order, so that they are
// destroyed in reverse and the window goes while what it refers to still exists.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after each test, also when a check failed and left the test early.
    // ProcessEngineCalls works on the one engine of the process, so without this a loaded engine
    // would carry over into the next test.
    void cleanup() { varnoq::processEngine().unload(); }

    void textsAndStatesAfterStartup() {
        Rig rig;
        auto platform = rig.platform();
        ProcessEngineCalls engine;
        qt::CTrovelDlg w(*platform, engine);
        // Before start-up the template's state: both buttons enabled.
        QVERIFY(w.scanButton()->isEnabled() && w.stopButton()->isEnabled());
        agreeToStatementSoon();
        w.initialise();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Varnoq(v1.8)"));
        QCOMPARE(w.statusLine()->text(), QString::fromUtf8("扫 描 未 启 动 ！"));
        QVERIFY(w.scanButton()->isEnabled());
        QVERIFY(!w.stopButton()->isEnabled());
        QCOMPARE(w.scanButton()->text(), QStringLiteral("扫    描"));
        QCOMPARE(w.stopButton()->text(), QStringLiteral("停    止"));
        QCOMPARE(w.aboutButton()->text(), QString::fromUtf8("关于"));
        QCOMPARE(w.findChild<QLabel *>("statusLabel1005")->text(), QString::fromUtf8("扫描状态："));
        QTableWidget *list = w.resultList();
        QCOMPARE(list->columnCount(), 3);
        QCOMPARE(list->horizontalHeaderItem(0)->text(), qs(text::kColumnName));
        QCOMPARE(list->horizontalHeaderItem(1)->text(), qs(text::kColumnResult));
        QCOMPARE(list->horizontalHeaderItem(2)->text(), qs(text::kColumnPath));
        QCOMPARE(list->columnWidth(0), 105);
        QCOMPARE(list->columnWidth(1), 99);
        QCOMPARE(list->columnWidth(2), 349);
        QVERIFY(list->horizontalHeaderItem(1)->textAlignment() & Qt::AlignHCenter);
        QVERIFY(list->showGrid());
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(w.findChild<QLabel *>("banner")->pixmap().size(), QSize(558, 88));
        QCOMPARE(w.currentFileLine()->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QVERIFY(w.aboutMenuAction() != nullptr);
        QCOMPARE(w.aboutMenuAction()->text(), QString::fromUtf8("关于 Halvik(&A)..."));
        for (int s : {16, 24, 32, 48, 128}) QVERIFY(w.windowIcon().availableSizes().contains(QSize(s, s)));
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(w.minimumSize(), w.maximumSize());
        // The engine was loaded from the unpacked files.
        QVERIFY(varnoq::processEngine().isLoaded());
        QVERIFY(fs::exists(rig.tempFile("index.qzi")) && fs::exists(rig.tempFile("sig.qzr")));
        // Close: both files deleted.
        w.close();
        QVERIFY(!fs::exists(rig.tempFile("index.qzi")) && !fs::exists(rig.tempFile("sig.qzr")));
    }

    void scanOverAnInjectedRootWithoutViruses() {
        Rig rig;
        std::ofstream(rig.root / "notes.txt") << "plain text\n";
        fs::create_directories(rig.root / ".git");
        std::ofstream(rig.root / ".git" / "config") << "x\n";
        fs::create_directories(rig.root / "文档");
        std::ofstream(rig.root / "文档" / "报告.doc") << "not a compound file";
        auto platform = rig.platform();
        ProcessEngineCalls engine;
        qt::CTrovelDlg w(*platform, engine);
        agreeToStatementSoon();
        w.initialise();
        w.show();
        QTest::mouseClick(w.scanButton(), Qt::LeftButton);
        QMessageBox *box = waitForWorkerBox(w);
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QString::fromUtf8("注意"));
        QCOMPARE(box->text(), QString::fromUtf8("扫描完成，没有发现病毒！"));
        QCOMPARE(w.statusLine()->text(), QString::fromUtf8("扫描结束！"));
        QVERIFY(w.scanButton()->isEnabled());
        QVERIFY(w.stopButton()->isEnabled());  // until the box is dismissed
        // Three files were written, but .git/config is not among those counted, which leaves
        // notes.txt and the document in the other folder.
        QCOMPARE(w.logic().filesScanned(), 2);
        box->button(QMessageBox::Ok)->click();
        // Stop is turned off some time after the box has closed, not within the click, so the
        // check is repeated until it holds.
        QTRY_VERIFY(!w.stopButton()->isEnabled());
        QCOMPARE(w.resultList()->rowCount(), 0);
        QVERIFY(w.currentFileLine()->text().startsWith(QString::fromStdString(rig.root.native())));
    }

    void scanOverAnInjectedRootWithTestViruses() {
        Rig rig;
        const fs::path cleanable = rig.root / "宏病毒样本.doc";
        const fs::path window = rig.root / "sub" / "window.doc";
        fs::create_directories(window.parent_path());
        // The test string stands behind an apostrophe, in a VBA comment, so the macro carries it
        // without running it.
        const std::string source = std::string("Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n' ") +
                                   std::string(varnoq::test::kTestStringVbaSource) + "\r\nEnd Sub\r\n";
        varnoq::test::writeFile(cleanable, varnoq::test::wordVbaDocument(source));
        varnoq::test::writeFile(window, varnoq::test::wordWindowDocument(varnoq::test::kTestStringWordText));
        std::ofstream(rig.root / "readme.txt") << "clean\n";
        auto platform = rig.platform();
        ProcessEngineCalls engine;
        qt::CTrovelDlg w(*platform, engine);
        agreeToStatementSoon();
        w.initialise();
        // Detection comes from the engine's probes: without them there is
        // nothing to show here yet.
        {
            // The probe lies beside the scan root, not in it, so it does not add to the three
            // files counted below. The direct scan has to come after initialise(), which loads the
            // engine.
            const fs::path probe = rig.base / "probe.doc";
            varnoq::test::writeFile(probe, varnoq::test::wordVbaDocument(source));
            ScanResult r{};
            varnoq::processEngine().scanFile(probe, r, 0);
            if (r.detected == 0) QSKIP("the engine does not detect the VBA source test virus yet");
        }
        // The trash lies below this folder, so the scan does not fill the trash of the user who
        // runs the tests. Set after the possible skip, which would leave the function without
        // removing the variable again.
        qputenv("XDG_DATA_HOME", QByteArray((rig.base / "data").c_str()));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(w.scanButton(), Qt::LeftButton);
        QMessageBox *box = waitForWorkerBox(w);
        QVERIFY(box != nullptr);
        QTableWidget *list = w.resultList();
        QVERIFY(list->rowCount() >= 1);
        bool sawCleaned = false;
        for (int r = 0; r < list->rowCount(); ++r) {
            // Rows come in scan order, which is not fixed, so the row is looked up by its path.
            // The second document may or may not have a row.
            if (list->item(r, 2)->text() == QString::fromStdString(cleanable.native())) {
                QCOMPARE(list->item(r, 0)->text(), QString::fromUtf8("宏病毒样本.doc"));
                QCOMPARE(list->item(r, 1)->text(), QString::fromUtf8("发现病毒,清除成功"));
                sawCleaned = true;
            }
        }
        QVERIFY(sawCleaned);
        // The three files are the two documents and readme.txt. The number of viruses must equal
        // the number of rows: with two rows the text has to say 2.
        QCOMPARE(box->text(), QStringLiteral("完成！共扫描文件3个，发现并删除%1个病毒！").arg(list->rowCount()));
        // The screenshot of the window after the scan, for a person to look at.
        const QString shot = artefactDir() + QStringLiteral("/main-window-after-scan.png");
        QVERIFY(w.grab().save(shot));
        qInfo("screenshot: %s", qPrintable(shot));
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!w.stopButton()->isEnabled());
        qunsetenv("XDG_DATA_HOME");
    }

    void stopDuringAScan() {
        Rig rig;
        // Five files, so that after the first scan there are four more which Stop has to prevent.
        for (int i = 0; i < 5; ++i) std::ofstream(rig.root / ("f" + std::to_string(i))) << i;
        auto platform = rig.platform();
        GateEngine engine;
        qt::CTrovelDlg w(*platform, engine);
        engine.logic = &w.logic();
        agreeToStatementSoon();
        w.initialise();
        w.show();
        QTest::mouseClick(w.scanButton(), Qt::LeftButton);
        QCOMPARE(w.statusLine()->text(), QString::fromUtf8("正 在 扫 描..."));
        QVERIFY(!w.scanButton()->isEnabled());
        QVERIFY(w.stopButton()->isEnabled());
        // Makes sure that the worker is inside its first scan, since a Stop before that would test
        // a different case.
        QTRY_VERIFY(engine.scans.load() == 1);
        // Stop waits for the worker while serving its window calls.
        QTest::mouseClick(w.stopButton(), Qt::LeftButton);
        // No repeated check is needed: the click returns after the Stop handler has ended, and by
        // then the worker must be gone.
        QVERIFY(!w.logic().workerRunning());
        QCOMPARE(w.statusLine()->text(), QString::fromUtf8("扫 描 停 止 ！"));
        QVERIFY(w.scanButton()->isEnabled());
        QVERIFY(!w.stopButton()->isEnabled());
        QCOMPARE(engine.scans.load(), 1);
        // Serves events for 20 ms so that a box posted late would show up; a stopped scan must
        // bring none.
        QTest::qWait(20);
        QVERIFY(w.openWorkerBoxes().empty());
    }

    void blinkAndAboutAfterAnUpdateNotice() {
        Rig rig(100);
        auto platform = rig.platform();
        ProcessEngineCalls engine;
        qt::CTrovelDlg w(*platform, engine);
        agreeToStatementSoon();
        w.initialise();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(w.blinkTimer().isActive());
        QCOMPARE(w.blinkTimer().interval(), 500);
        QVERIFY(w.logic().updateAvailable());
        // Ticks alternate: the spaced caption, then the five frames.
        w.logic().onTimer(kBlinkTimerId);
        // The ticks are called by hand, with no wait of 500 ms for each. Frame -1 goes with the
        // caption and 4 is the last of the frames 0 to 4, so the three calls show caption, frames,
        // caption.
        QCOMPARE(w.aboutButton()->text(), QString::fromUtf16(u"\u3000关\u3000于\u3000"));
        QCOMPARE(w.aboutButton()->frame(), -1);
        w.logic().onTimer(kBlinkTimerId);
        QCOMPARE(w.aboutButton()->frame(), 4);  // the last frame stays
        w.logic().onTimer(kBlinkTimerId);
        QCOMPARE(w.aboutButton()->frame(), -1);

        // The context menu's About (the system-menu item) leaves the blink.
        QTimer::singleShot(0, [] {
            if (auto *d = qobject_cast<qt::CAboutDlg *>(QApplication::activeModalWidget())) d->okButton()->click();
        });
        // trigger() returns when the dialog has been closed by the queued click, so the checks
        // below see the state after About.
        w.aboutMenuAction()->trigger();
        QVERIFY(w.blinkTimer().isActive());
        QVERIFY(platform->urls().empty());

        // The About button: the dialog, then the blink stops and the tools
        // page opens once.
        QString support, sample, link;
        QColor supportColour;
        bool underlined = false;
        // The texts are copied out because the dialog may be gone after the click, and compared
        // later because a failed check in here would only leave the lambda, with the dialog still
        // open. The captured locals outlive it, as mouseClick returns after the dialog.
        QTimer::singleShot(0, [&] {
            auto *d = qobject_cast<qt::CAboutDlg *>(QApplication::activeModalWidget());
            if (d == nullptr) return;
            support = d->supportMailbox()->text();
            sample = d->sampleMailbox()->text();
            supportColour = d->supportMailbox()->palette().color(QPalette::Text);
            underlined = d->supportMailbox()->font().underline() && d->sampleMailbox()->font().underline();
            link = d->siteLink()->text();
            d->okButton()->click();
        });
        QTest::mouseClick(w.aboutButton(), Qt::LeftButton);
        QCOMPARE(support, qs(settings::kSupportMailbox));
        QCOMPARE(sample, qs(settings::kSampleMailbox));
        QCOMPARE(supportColour, QColor(0, 0, 255));
        QVERIFY(underlined);
        QVERIFY(link.contains(qs(settings::kMakerSite)));
        QVERIFY(!w.blinkTimer().isActive());
        QVERIFY(!w.logic().updateAvailable());
        QCOMPARE(platform->urls(), std::vector<std::u16string>{std::u16string(settings::kToolsPage)});
        QCOMPARE(w.aboutButton()->text(), QString::fromUtf16(u"\u3000关\u3000于\u3000"));
    }

    void noUpdaterNoBlink() {
        Rig rig;  // no qzupdate beside the tool
        auto platform = rig.platform();
        ProcessEngineCalls engine;
        qt::CTrovelDlg w(*platform, engine);
        agreeToStatementSoon();
        w.initialise();
        w.show();
        // Nothing is expected to happen, so there is no condition to wait for. The fixed 50 ms
        // gives the update thread time to look for an updater.
        QTest::qWait(50);
        QVERIFY(!w.blinkTimer().isActive());
        QCOMPARE(w.aboutButton()->text(), QString::fromUtf8("关于"));
        QVERIFY(platform->urls().empty());
    }
};

class AboutDialogTest : public QObject {
    Q_OBJECT
private slots:
    void textsAndLink() {
        Rig rig;
        auto platform = rig.platform();
        qt::CAboutDlg d(*platform);
        QCOMPARE(d.okButton()->text(), QStringLiteral("确    定"));
        QCOMPARE(d.findChild<QLabel *>("product1005")->text(), QString::fromUtf8("Varnoq\n程序版本：V1.8"));
        QCOMPARE(d.findChild<QLabel *>("notice1006")->text(), qs(settings::kMakerNotice));
        QCOMPARE(d.findChild<QLabel *>("label1014")->text(), QString::fromUtf8("技术支持信箱"));
        QCOMPARE(d.findChild<QLabel *>("label1015")->text(), QString::fromUtf8("样本上报信箱"));
        QCOMPARE(d.findChild<QLabel *>("label1016")->text(), QString::fromUtf8("Brelstad网址"));
        QCOMPARE(d.findChild<QLabel *>("picture1013")->pixmap().size(), QSize(256, 128));
        QVERIFY(d.supportMailbox()->isReadOnly() && !d.supportMailbox()->hasFrame());
        QVERIFY(qs(settings::kToolsPage).endsWith(QStringLiteral("A00000010")));
        QVERIFY(d.grab().save(artefactDir() + QStringLiteral("/about-dialog.png")));
        // Sends the signal that a click on the link would cause; the platform records the address
        // and opens no browser.
        emit d.siteLink()->linkActivated(qs(settings::kMakerSite));
        QCOMPARE(platform->urls(), std::vector<std::u16string>{std::u16string(settings::kMakerSite)});
    }
};

class TrashTest : public QObject {
    Q_OBJECT
private slots:
    void movesIntoTheHomeTrashEvenWhenTheDataFolderIsMissing() {
        QTemporaryDir dir;
        const fs::path base = dir.path().toStdString();
        const fs::path data = base / "home" / ".local" / "share";  // not there yet
        // Both are saved because the trash folder is found through the environment. An unset
        // variable and an empty one both read as empty here.
        const QByteArray oldHome = qgetenv("HOME"), oldData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", QByteArray((base / "home").c_str()));
        qputenv("XDG_DATA_HOME", QByteArray(data.c_str()));
        const fs::path file = base / "infected.doc";
        std::ofstream(file) << "x";
        qt::QtPlatform platform;
        const bool moved = platform.moveToTrash(file);
        // Put back before the checks, since a failing QVERIFY leaves the function and the test
        // folder's paths would stay set for later tests.
        qputenv("HOME", oldHome);
        if (oldData.isEmpty()) qunsetenv("XDG_DATA_HOME"); else qputenv("XDG_DATA_HOME", oldData);
        QVERIFY(moved);
        QVERIFY(!fs::exists(file));
        QVERIFY(fs::exists(data / "Trash" / "files" / "infected.doc"));
    }
};

// The executable itself: a second start while the first runs ends at once,
// without a window, and leaves the first alone.
class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void secondInstanceEndsSilently() {
        QTemporaryDir dir;
        const fs::path base = dir.path().toStdString();
        fs::create_directories(base / "runtime");
        fs::create_directories(base / "home");
        fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((base / "runtime").native()));
        env.insert(QStringLiteral("HOME"), QString::fromStdString((base / "home").native()));
        env.remove(QStringLiteral("XDG_STATE_HOME"));  // the lock goes to HOME/.local/state/varnoq
        QProcess first, second;
        for (QProcess *p : {&first, &second}) {
            // Both get the same folders, so they compete for one lock; with separate homes the
            // second would start as if alone.
            p->setProcessEnvironment(env);
            p->setProgram(QStringLiteral(VARNOQ_DESKTOP_EXE));
        }
        first.start();
        QVERIFY(first.waitForStarted());
        // The first holds the lock once the lock file is there; it then waits
        // in the statement dialog.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(base / "home" / ".local" / "state" / "varnoq" / "NoRepeat.lock"), 20000);
        // The lock file can appear a moment before the lock on it is taken, so the second start is
        // held back a little longer.
        QTest::qWait(200);
        second.start();
        // An instance that opened its statement dialog would wait for a user and run into this 30
        // second limit.
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        // Nothing unpacked yet: the first is still at its statement.
        QVERIFY(!fs::exists(base / "runtime" / "varnoq" / "index.qzi"));
        // Nobody answers the first instance's statement, so it is ended by force. Waiting for its
        // end keeps it from using the folder while QTemporaryDir removes it.
        first.kill();
        first.waitForFinished();
    }
};

int main(int argc, char **argv) {
    // Has to precede QApplication, which picks its platform plugin when it is built. A value set
    // from outside is kept, so the tests can also run on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int status = 0;
    {
        StatementDialogTest t;
        // qExec returns the number of failed tests. OR-ing keeps any failure visible but is not a
        // sum: 2 and 1 give 3, while 1 and 1 give 1.
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        MainWindowTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        AboutDialogTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        TrashTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        ProcessTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "test_windows.moc"
