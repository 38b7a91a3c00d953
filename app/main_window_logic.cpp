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

MainWindowLogic::~MainWindowLogic() { onDestroy(); }

void MainWindowLogic::onInitDialog() {
    if (!text::kAboutMenuItem.empty()) view_.appendAboutMenuItem(text::kAboutMenuItem);
    runStartup(isAutoScanRequested(platform_.commandLineArguments()));
}

void MainWindowLogic::runStartup(bool automatic) {
    // Each failing step ends start-up silently; the window then opens in
    // the state reached so far.
    if (!automatic && view_.showStatementDialog() == StatementResult::GiveUp) {
        platform_.exitProcess(kGiveUpExitStatus);
        return;
    }
    if (!extractSignatureFile(platform_, SignatureFile::Index)) return;
    if (!extractSignatureFile(platform_, SignatureFile::Signatures)) return;
    platform_.sleepMilliseconds(kStartupPauseMs);
    if (!loadOrRemoveSignatureFiles(platform_, engine_, true)) return;
    platform_.sleepMilliseconds(kStartupPauseMs);
    prepareMainWindow();
    if (automatic) {
        scanCommand();
    } else {
        std::shared_ptr<UpdateLink> link = updateLink_;
        platform_.startDetachedThread([link] { updateCheckThread(link); });
    }
}

void MainWindowLogic::prepareMainWindow() {
    if (isOfficeRunning(platform_) == 1) view_.showMessageBox(text::kHintCaption, text::kOfficeRunning);
    view_.setStatus(text::kStatusNotStarted);
    view_.enableStop(false);
    view_.enableScan(true);
    view_.setupResultList(kResultColumns);
}

void MainWindowLogic::join(Worker &worker) {
    if (worker.thread.joinable()) worker.thread.join();
}

void MainWindowLogic::reapRetiredWorkers() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->finished.load()) {
            join(**it);
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

void MainWindowLogic::scanCommand() {
    view_.clearResultRows();
    view_.enableScan(false);
    view_.enableStop(true);
    view_.setStatus(text::kStatusScanning);
    filesScanned_.store(0);
    virusesFound_.store(0);
    stopRequested_.store(false);
    // Scan is enabled again while a finished walk shows its summary; a
    // worker still waiting for its box keeps running beside the new one and
    // is joined once it has ended.
    reapRetiredWorkers();
    if (worker_) {
        if (worker_->finished.load()) {
            join(*worker_);
        } else {
            retired_.push_back(std::move(worker_));
        }
        worker_.reset();
    }
    auto worker = std::make_unique<Worker>();
    Worker *w = worker.get();
    worker->thread = std::thread([this, w] {
        scanWorkerThread();
        w->finished.store(true);
    });
    worker_ = std::move(worker);
}

void MainWindowLogic::stopWorker() {
    stopRequested_.store(true);
    if (!worker_) return;
    // The worker's window changes are served by this thread, so the wait
    // keeps serving the window.
    Worker *w = worker_.get();
    view_.serveWindowUntil([w] { return w->finished.load(); });
    join(*w);
    worker_.reset();
}

void MainWindowLogic::stopCommand() {
    view_.enableScan(true);
    view_.enableStop(false);
    view_.setStatus(text::kStatusStopped);
    stopWorker();
}

bool MainWindowLogic::workerRunning() const {
    if (worker_ && !worker_->finished.load()) return true;
    for (const auto &w : retired_) {
        if (!w->finished.load()) return true;
    }
    return false;
}

void MainWindowLogic::waitForWorkers() {
    view_.serveWindowUntil([this] { return !workerRunning(); });
    if (worker_) {
        join(*worker_);
        worker_.reset();
    }
    for (auto &w : retired_) join(*w);
    retired_.clear();
}

void MainWindowLogic::onCloseRequest() {
    stopWorker();
    loadOrRemoveSignatureFiles(platform_, engine_, false);
}

void MainWindowLogic::onDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    // Every path that ends the window (close box, Enter, Escape) gets here:
    // the engine must not be unloaded under a running worker.
    stopRequested_.store(true);
    waitForWorkers();
    {
        std::lock_guard<std::mutex> lock(updateLink_->mutex);
        updateLink_->window = nullptr;
    }
    engine_.unload();
}

void MainWindowLogic::aboutCommand() {
    view_.showAboutDialog();
    view_.stopBlinkTimer();
    if (updateAvailable_.load()) {
        view_.setAboutCaption(text::kAboutButtonSpaced);
        platform_.openUrl(std::u16string(settings::kToolsPage));
        updateAvailable_.store(false);
    }
}

bool MainWindowLogic::onSysCommand(unsigned id) {
    if ((id & 0xFFF0u) != kAboutSysCommand) return false;
    // Only the dialog: the blink and the update flag stay as they are.
    view_.showAboutDialog();
    return true;
}

void MainWindowLogic::onTimer(int id) {
    if (id == kBlinkTimerId && updateAvailable_.load()) blinkStep();
}

void MainWindowLogic::blinkStep() {
    if (blinkPhase_) {
        for (int frame = 0; frame < kBlinkFrameCount; ++frame) {
            if (frame > 0) platform_.sleepMilliseconds(kBlinkFramePauseMs);
            if (!view_.drawAboutFrame(frame)) break;
        }
        blinkPhase_ = false;
    } else {
        view_.setAboutCaption(text::kAboutButtonSpaced);
        blinkPhase_ = true;
    }
}

}  // namespace varnoq::app
