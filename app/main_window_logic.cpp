// The main window's state and events: start-up and shutdown, Scan and Stop,
// the About command and the blink.
#include "app/texts.h"
#include "app/trovel_logic.h"
#include "varnoq_app_settings.h"

namespace varnoq::app {

const ColumnSpec kResultColumns[3] = {
    {text::kColumnName, ColumnAlignment::Left, 105},
    {text::kColumnResult, ColumnAlignment::Centre, 99},
    {text::kColumnPath, ColumnAlignment::Left, 349},
};

MainWindowLogic::MainWindowLogic(MainWindowView &view, PlatformServices &platform, EngineCalls &engine)
    : view_(view), platform_(platform), engine_(engine),
      updateLink_(std::make_shared<UpdateLink>(this, platform)) {
    platform_.setChineseLocale();
}

MainWindowLogic::~MainWindowLogic() { OnDestroy(); }

void MainWindowLogic::OnInitDialog() {
    if (!text::kAboutMenuItem.empty()) view_.appendAboutMenuItem(text::kAboutMenuItem);
    RunStartup(IsAutoScanRequested(platform_.commandLineArguments()));
}

void MainWindowLogic::RunStartup(bool automatic) {
    // Each failing step ends start-up silently; the window then opens in
    // the state reached so far.
    if (!automatic && view_.showStatementDialog() == StatementResult::GiveUp) {
        platform_.exitProcess(kGiveUpExitStatus);
        return;
    }
    if (!ExtractSignatureFile(platform_, SignatureFile::Index)) return;
    if (!ExtractSignatureFile(platform_, SignatureFile::Signatures)) return;
    platform_.sleepMilliseconds(kStartupPauseMs);
    if (!LoadOrRemoveSignatureFiles(platform_, engine_, true)) return;
    platform_.sleepMilliseconds(kStartupPauseMs);
    PrepareMainWindow();
    if (automatic) {
        ScanCommand();
    } else {
        std::shared_ptr<UpdateLink> link = updateLink_;
        platform_.startDetachedThread([link] { UpdateCheckThread(link); });
    }
}

void MainWindowLogic::PrepareMainWindow() {
    if (IsOfficeRunning(platform_) == 1) view_.showMessageBox(text::kHintCaption, text::kOfficeRunning);
    view_.setStatus(text::kStatusNotStarted);
    view_.enableStop(false);
    view_.enableScan(true);
    view_.setupResultList(kResultColumns);
}

void MainWindowLogic::Join(Worker &worker) {
    if (worker.thread.joinable()) worker.thread.join();
}

void MainWindowLogic::ReapRetiredWorkers() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->finished.load()) {
            Join(**it);
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

void MainWindowLogic::ScanCommand() {
    view_.clearResultRows();
    view_.enableScan(false);
    view_.enableStop(true);
    view_.setStatus(text::kStatusScanning);
    m_filesScanned.store(0);
    m_virusesFound.store(0);
    m_stopRequested.store(false);
    // Scan is enabled again while a finished walk shows its summary; a
    // worker still waiting for its box keeps running beside the new one and
    // is joined once it has ended.
    ReapRetiredWorkers();
    if (m_hWorker) {
        if (m_hWorker->finished.load()) {
            Join(*m_hWorker);
        } else {
            retired_.push_back(std::move(m_hWorker));
        }
        m_hWorker.reset();
    }
    auto worker = std::make_unique<Worker>();
    Worker *w = worker.get();
    worker->thread = std::thread([this, w] {
        ScanWorkerThread();
        w->finished.store(true);
    });
    m_hWorker = std::move(worker);
}

void MainWindowLogic::StopWorker() {
    m_stopRequested.store(true);
    if (!m_hWorker) return;
    // The worker's window changes are served by this thread, so the wait
    // keeps serving the window.
    Worker *w = m_hWorker.get();
    view_.serveWindowUntil([w] { return w->finished.load(); });
    Join(*w);
    m_hWorker.reset();
}

void MainWindowLogic::StopCommand() {
    view_.enableScan(true);
    view_.enableStop(false);
    view_.setStatus(text::kStatusStopped);
    StopWorker();
}

bool MainWindowLogic::workerRunning() const {
    if (m_hWorker && !m_hWorker->finished.load()) return true;
    for (const auto &w : retired_) {
        if (!w->finished.load()) return true;
    }
    return false;
}

void MainWindowLogic::WaitForWorkers() {
    view_.serveWindowUntil([this] { return !workerRunning(); });
    if (m_hWorker) {
        Join(*m_hWorker);
        m_hWorker.reset();
    }
    for (auto &w : retired_) Join(*w);
    retired_.clear();
}

void MainWindowLogic::OnCloseRequest() {
    StopWorker();
    LoadOrRemoveSignatureFiles(platform_, engine_, false);
}

void MainWindowLogic::OnDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    // Every path that ends the window (close box, Enter, Escape) gets here:
    // the engine must not be unloaded under a running worker.
    m_stopRequested.store(true);
    WaitForWorkers();
    {
        std::lock_guard<std::mutex> lock(updateLink_->mutex);
        updateLink_->window = nullptr;
    }
    engine_.unload();
}

void MainWindowLogic::AboutCommand() {
    view_.showAboutDialog();
    view_.stopBlinkTimer();
    if (m_updateAvailable.load()) {
        view_.setAboutCaption(text::kAboutButtonSpaced);
        platform_.openUrl(std::u16string(settings::kToolsPage));
        m_updateAvailable.store(false);
    }
}

bool MainWindowLogic::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0u) != kAboutSysCommand) return false;
    // Only the dialog: the blink and the update flag stay as they are.
    view_.showAboutDialog();
    return true;
}

void MainWindowLogic::OnTimer(int id) {
    if (id == kBlinkTimerId && m_updateAvailable.load()) BlinkStep();
}

void MainWindowLogic::BlinkStep() {
    if (m_blinkPhase) {
        for (int frame = 0; frame < kBlinkFrameCount; ++frame) {
            if (frame > 0) platform_.sleepMilliseconds(kBlinkFramePauseMs);
            if (!view_.drawAboutFrame(frame)) break;
        }
        m_blinkPhase = false;
    } else {
        view_.setAboutCaption(text::kAboutButtonSpaced);
        m_blinkPhase = true;
    }
}

}  // namespace varnoq::app
