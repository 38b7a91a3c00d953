#include "app/ui/qt/trovel_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QThread>
#include <condition_variable>
#include <mutex>

#include "app/texts.h"
#include "app/ui/qt/about_dlg.h"
#include "app/ui/qt/duty_assert.h"
#include "app/ui/qt/qt_text.h"
#include "app/ui/qt/widgets.h"

namespace varnoq::app::qt {

namespace {

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 128}) icon.addFile(QStringLiteral(":/varnoq/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

// One summary box the worker waits for.
struct BoxWait {
    std::mutex mutex;
    std::condition_variable dismissed;
    bool done = false;
    void finish() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        dismissed.notify_all();
    }
};

}  // namespace

CTrovelDlg::CTrovelDlg(PlatformServices &platform, EngineCalls &engine, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      platform_(platform) {
    setObjectName(QStringLiteral("CTrovelDlg"));
    setWindowTitle(qs(text::kMainTitle));
    setFixedSize(px(335), px(227));
    QFont f = font();
    f.setPixelSize(kDialogFontPixels);
    setFont(f);
    setAcceptDrops(true);
    setWindowIcon(applicationIcon());

    // Template order (tab order): list, current-file line, Scan, Stop, About.
    resultList_ = new QTableWidget(this);
    resultList_->setObjectName(QStringLiteral("resultList1001"));
    resultList_->setGeometry(dlu(7, 53, 321, 114));
    resultList_->setColumnCount(0);
    resultList_->verticalHeader()->hide();
    resultList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    resultList_->setSelectionMode(QAbstractItemView::SingleSelection);
    resultList_->setWordWrap(false);
    resultList_->verticalHeader()->setDefaultSectionSize(QFontMetrics(f).height() + 4);

    currentFile_ = new PathLine(this);
    currentFile_->setObjectName(QStringLiteral("currentFile1006"));
    currentFile_->setGeometry(dlu(7, 170, 321, 23));

    scan_ = new QPushButton(qs(text::kScanButton), this);
    scan_->setObjectName(QStringLiteral("scan1002"));
    scan_->setGeometry(dlu(124, 200, 62, 20));
    stop_ = new QPushButton(qs(text::kStopButton), this);
    stop_->setObjectName(QStringLiteral("stop1003"));
    stop_->setGeometry(dlu(196, 200, 61, 20));
    about_ = new BlinkButton(qs(text::kAboutButton), this);
    about_->setObjectName(QStringLiteral("about1004"));
    about_->setGeometry(dlu(267, 200, 61, 20));
    for (QPushButton *b : {scan_, stop_, static_cast<QPushButton *>(about_)}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto *banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setPixmap(QPixmap(QStringLiteral(":/varnoq/banner.png")));
    banner->setGeometry(dlu(7, 1, 319, 50));

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status1010"));
    status_->setGeometry(dlu(49, 203, 66, 8));
    auto *statusLabel = new QLabel(qs(text::kStatusLabel), this);
    statusLabel->setObjectName(QStringLiteral("statusLabel1005"));
    statusLabel->setGeometry(dlu(8, 195, 36, 8));

    blinkTimer_.setInterval(static_cast<int>(kBlinkTimerPeriodMs));
    connect(&blinkTimer_, &QTimer::timeout, this, [this] { logic_->onTimer(kBlinkTimerId); });

    // The logic last: its constructor may already call back.
    logic_ = std::make_unique<MainWindowLogic>(*this, platform, engine);
    connect(scan_, &QPushButton::clicked, this, [this] { logic_->scanCommand(); });
    connect(stop_, &QPushButton::clicked, this, [this] { logic_->stopCommand(); });
    connect(about_, &QPushButton::clicked, this, [this] { logic_->aboutCommand(); });
}

CTrovelDlg::~CTrovelDlg() {
    closing_ = true;
    blinkTimer_.stop();
    // A worker still waiting for its summary box is let go, so that it can
    // end before the engine is unloaded.
    for (const QPointer<QMessageBox> &box : workerBoxes_) {
        if (box) box->done(QMessageBox::Ok);
    }
    logic_->onDestroy();
    logic_.reset();
}

void CTrovelDlg::initialise() { logic_->onInitDialog(); }

template <typename F>
void CTrovelDlg::onWindowThread(F &&f) {
    if (QThread::currentThread() == thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
}

std::vector<QMessageBox *> CTrovelDlg::openWorkerBoxes() const {
    std::vector<QMessageBox *> boxes;
    for (const QPointer<QMessageBox> &box : workerBoxes_) {
        if (box && box->isVisible()) boxes.push_back(box.data());
    }
    return boxes;
}

// ---- MainWindowView ----

void CTrovelDlg::appendAboutMenuItem(std::u16string_view text) {
    // Qt cannot add to the window manager's system menu: the item goes into
    // the window's context menu, after a separator as there.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    aboutAction_ = new QAction(qs(text), this);
    aboutAction_->setObjectName(QStringLiteral("sysAbout16"));
    connect(aboutAction_, &QAction::triggered, this, [this] { logic_->onSysCommand(kAboutSysCommand); });
    addAction(aboutAction_);
}

StatementResult CTrovelDlg::showStatementDialog() {
    CDutyAssert dialog;
    return dialog.exec() == CDutyAssert::kGiveUp ? StatementResult::GiveUp : StatementResult::Continue;
}

void CTrovelDlg::setupResultList(std::span<const ColumnSpec> columns) {
    // Grid lines and full-row selection, nothing else.
    resultList_->setShowGrid(true);
    resultList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    resultList_->setColumnCount(static_cast<int>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int c = static_cast<int>(i);
        auto *heading = new QTableWidgetItem(qs(columns[i].heading));
        const Qt::Alignment a =
            columns[i].alignment == ColumnAlignment::Centre ? Qt::AlignHCenter : Qt::AlignLeft;
        heading->setTextAlignment(a | Qt::AlignVCenter);
        resultList_->setHorizontalHeaderItem(c, heading);
        resultList_->setColumnWidth(c, columns[i].width);
    }
    resultList_->horizontalHeader()->setStretchLastSection(false);
}

void CTrovelDlg::clearResultRows() {
    onWindowThread([this] { resultList_->setRowCount(0); });
}

void CTrovelDlg::showAboutDialog() {
    CAboutDlg dialog(platform_, this);
    dialog.exec();
}

void CTrovelDlg::setAboutCaption(std::u16string_view caption) {
    about_->clearFrame();
    about_->setText(qs(caption));
}

bool CTrovelDlg::drawAboutFrame(int frame) { return about_->showFrame(frame); }

void CTrovelDlg::stopBlinkTimer() { blinkTimer_.stop(); }

void CTrovelDlg::serveWindowUntil(const std::function<bool()> &done) {
    if (done()) return;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start();
    loop.exec();
}

int CTrovelDlg::addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) {
    int index = -1;
    const QString n = qs(name), r = qs(result), p = qs(path);
    onWindowThread([&] {
        index = resultList_->rowCount();
        resultList_->insertRow(index);
        resultList_->setItem(index, 0, new QTableWidgetItem(n));
        auto *resultItem = new QTableWidgetItem(r);
        QTableWidgetItem *heading = resultList_->horizontalHeaderItem(1);
        if (heading != nullptr) resultItem->setTextAlignment(Qt::Alignment::fromInt(static_cast<Qt::Alignment::Int>(heading->textAlignment())));
        resultList_->setItem(index, 1, resultItem);
        resultList_->setItem(index, 2, new QTableWidgetItem(p));
    });
    return index;
}

void CTrovelDlg::setCurrentFile(std::u16string_view text) {
    const QString t = qs(text);
    onWindowThread([&] { currentFile_->setText(t); });
}

void CTrovelDlg::setStatus(std::u16string_view text) {
    const QString t = qs(text);
    onWindowThread([&] { status_->setText(t); });
}

void CTrovelDlg::enableScan(bool enabled) {
    onWindowThread([&] { scan_->setEnabled(enabled); });
}

void CTrovelDlg::enableStop(bool enabled) {
    onWindowThread([&] { stop_->setEnabled(enabled); });
}

void CTrovelDlg::showMessageBox(std::u16string_view caption, std::u16string_view text) {
    const QString c = qs(caption), t = qs(text);
    if (QThread::currentThread() == thread()) {
        // Start-up's own box: start-up waits for it.
        QMessageBox box(QMessageBox::NoIcon, c, t, QMessageBox::Ok);
        box.exec();
        return;
    }
    // The worker's summary: shown by the window thread without an owner and
    // without blocking it (the window stays usable, Stop and Scan work); the
    // worker waits here until it is dismissed.
    auto wait = std::make_shared<BoxWait>();
    onWindowThread([&] {
        if (closing_) {
            wait->finish();
            return;
        }
        auto *box = new QMessageBox(QMessageBox::NoIcon, c, t, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        connect(box, &QMessageBox::finished, box, [wait] { wait->finish(); });
        workerBoxes_.emplace_back(box);
        box->show();
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->dismissed.wait(lock, [&] { return wait->done; });
}

void CTrovelDlg::startBlinkTimer() {
    // From the update-check thread; the timer belongs to this thread. A call
    // still queued when the window goes is dropped with it.
    QMetaObject::invokeMethod(this, [this] { blinkTimer_.start(); }, Qt::QueuedConnection);
}

// ---- events ----

void CTrovelDlg::closeEvent(QCloseEvent *event) {
    logic_->onCloseRequest();
    QDialog::closeEvent(event);
}

void CTrovelDlg::keyPressEvent(QKeyEvent *event) {
    // As in a dialog of the original: Enter presses the focused button, or
    // else ends the window (Escape ends it through QDialog). Neither path
    // deletes the temporary files.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto *button = qobject_cast<QPushButton *>(focusWidget()); button != nullptr && button->isEnabled()) {
            button->click();
        } else {
            accept();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTrovelDlg::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (!centred_) {
        centred_ = true;
        if (QScreen *screen = QApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
}

void CTrovelDlg::dragEnterEvent(QDragEnterEvent *event) { event->acceptProposedAction(); }

// Dropped files are accepted by the cursor and then ignored.
void CTrovelDlg::dropEvent(QDropEvent *event) { event->acceptProposedAction(); }

}  // namespace varnoq::app::qt
