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
    m_resultList = new QTableWidget(this);
    m_resultList->setObjectName(QStringLiteral("resultList1001"));
    m_resultList->setGeometry(dlu(7, 53, 321, 114));
    m_resultList->setColumnCount(0);
    m_resultList->verticalHeader()->hide();
    m_resultList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_resultList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_resultList->setWordWrap(false);
    m_resultList->verticalHeader()->setDefaultSectionSize(QFontMetrics(f).height() + 4);

    m_currentFile = new PathLine(this);
    m_currentFile->setObjectName(QStringLiteral("currentFile1006"));
    m_currentFile->setGeometry(dlu(7, 170, 321, 23));

    m_scan = new QPushButton(qs(text::kScanButton), this);
    m_scan->setObjectName(QStringLiteral("scan1002"));
    m_scan->setGeometry(dlu(124, 200, 62, 20));
    m_stop = new QPushButton(qs(text::kStopButton), this);
    m_stop->setObjectName(QStringLiteral("stop1003"));
    m_stop->setGeometry(dlu(196, 200, 61, 20));
    m_about = new BlinkButton(qs(text::kAboutButton), this);
    m_about->setObjectName(QStringLiteral("about1004"));
    m_about->setGeometry(dlu(267, 200, 61, 20));
    for (QPushButton *b : {m_scan, m_stop, static_cast<QPushButton *>(m_about)}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto *banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setPixmap(QPixmap(QStringLiteral(":/varnoq/banner.png")));
    banner->setGeometry(dlu(7, 1, 319, 50));

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status1010"));
    m_status->setGeometry(dlu(49, 203, 66, 8));
    auto *statusLabel = new QLabel(qs(text::kStatusLabel), this);
    statusLabel->setObjectName(QStringLiteral("statusLabel1005"));
    statusLabel->setGeometry(dlu(8, 195, 36, 8));

    m_blinkTimer.setInterval(static_cast<int>(kBlinkTimerPeriodMs));
    connect(&m_blinkTimer, &QTimer::timeout, this, [this] { m_logic->OnTimer(kBlinkTimerId); });

    // The logic last: its constructor may already call back.
    m_logic = std::make_unique<MainWindowLogic>(*this, platform, engine);
    connect(m_scan, &QPushButton::clicked, this, [this] { m_logic->ScanCommand(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_logic->StopCommand(); });
    connect(m_about, &QPushButton::clicked, this, [this] { m_logic->AboutCommand(); });
}

CTrovelDlg::~CTrovelDlg() {
    m_closing = true;
    m_blinkTimer.stop();
    // A worker still waiting for its summary box is let go, so that it can
    // end before the engine is unloaded.
    for (const QPointer<QMessageBox> &box : m_workerBoxes) {
        if (box) box->done(QMessageBox::Ok);
    }
    m_logic->OnDestroy();
    m_logic.reset();
}

void CTrovelDlg::Initialise() { m_logic->OnInitDialog(); }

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
    for (const QPointer<QMessageBox> &box : m_workerBoxes) {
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
    m_aboutAction = new QAction(qs(text), this);
    m_aboutAction->setObjectName(QStringLiteral("sysAbout16"));
    connect(m_aboutAction, &QAction::triggered, this, [this] { m_logic->OnSysCommand(kAboutSysCommand); });
    addAction(m_aboutAction);
}

StatementResult CTrovelDlg::showStatementDialog() {
    CDutyAssert dialog;
    return dialog.exec() == CDutyAssert::kGiveUp ? StatementResult::GiveUp : StatementResult::Continue;
}

void CTrovelDlg::setupResultList(std::span<const ColumnSpec> columns) {
    // Grid lines and full-row selection, nothing else.
    m_resultList->setShowGrid(true);
    m_resultList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_resultList->setColumnCount(static_cast<int>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int c = static_cast<int>(i);
        auto *heading = new QTableWidgetItem(qs(columns[i].heading));
        const Qt::Alignment a =
            columns[i].alignment == ColumnAlignment::Centre ? Qt::AlignHCenter : Qt::AlignLeft;
        heading->setTextAlignment(a | Qt::AlignVCenter);
        m_resultList->setHorizontalHeaderItem(c, heading);
        m_resultList->setColumnWidth(c, columns[i].width);
    }
    m_resultList->horizontalHeader()->setStretchLastSection(false);
}

void CTrovelDlg::clearResultRows() {
    onWindowThread([this] { m_resultList->setRowCount(0); });
}

void CTrovelDlg::showAboutDialog() {
    CAboutDlg dialog(platform_, this);
    dialog.exec();
}

void CTrovelDlg::setAboutCaption(std::u16string_view caption) {
    m_about->clearFrame();
    m_about->setText(qs(caption));
}

bool CTrovelDlg::drawAboutFrame(int frame) { return m_about->showFrame(frame); }

void CTrovelDlg::stopBlinkTimer() { m_blinkTimer.stop(); }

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
        index = m_resultList->rowCount();
        m_resultList->insertRow(index);
        m_resultList->setItem(index, 0, new QTableWidgetItem(n));
        auto *resultItem = new QTableWidgetItem(r);
        QTableWidgetItem *heading = m_resultList->horizontalHeaderItem(1);
        if (heading != nullptr) resultItem->setTextAlignment(Qt::Alignment::fromInt(static_cast<Qt::Alignment::Int>(heading->textAlignment())));
        m_resultList->setItem(index, 1, resultItem);
        m_resultList->setItem(index, 2, new QTableWidgetItem(p));
    });
    return index;
}

void CTrovelDlg::setCurrentFile(std::u16string_view text) {
    const QString t = qs(text);
    onWindowThread([&] { m_currentFile->setText(t); });
}

void CTrovelDlg::setStatus(std::u16string_view text) {
    const QString t = qs(text);
    onWindowThread([&] { m_status->setText(t); });
}

void CTrovelDlg::enableScan(bool enabled) {
    onWindowThread([&] { m_scan->setEnabled(enabled); });
}

void CTrovelDlg::enableStop(bool enabled) {
    onWindowThread([&] { m_stop->setEnabled(enabled); });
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
        if (m_closing) {
            wait->finish();
            return;
        }
        auto *box = new QMessageBox(QMessageBox::NoIcon, c, t, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        connect(box, &QMessageBox::finished, box, [wait] { wait->finish(); });
        m_workerBoxes.emplace_back(box);
        box->show();
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->dismissed.wait(lock, [&] { return wait->done; });
}

void CTrovelDlg::startBlinkTimer() {
    // From the update-check thread; the timer belongs to this thread. A call
    // still queued when the window goes is dropped with it.
    QMetaObject::invokeMethod(this, [this] { m_blinkTimer.start(); }, Qt::QueuedConnection);
}

// ---- events ----

void CTrovelDlg::closeEvent(QCloseEvent *event) {
    m_logic->OnCloseRequest();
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
    if (!m_centred) {
        m_centred = true;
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
