// The desktop tool's logic, free of any window toolkit: start-up and
// shutdown, the scan worker, the Office check, the update check and the
// About button's blink. MainWindowLogic holds the main window's state; the
// front end's main window owns one and forwards its events to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/engine_calls.h"
#include "app/main_window_view.h"
#include "app/platform_services.h"

namespace varnoq::app {

// Result-row kinds, the code being the kind's number.
enum ResultKind : int {
    RESULT_SCAN_ERROR = 0,
    RESULT_RECYCLED = 1,
    RESULT_CLEANED = 2,
    // A scan cut short by its limit, or by Stop: listed, never counted as a virus.
    RESULT_LIMIT_EXCEEDED = 3,
    RESULT_STOPPED = 4,
    RESULT_ENCRYPTED = 5,  // an encrypted document that could not be opened: not scanned, no virus counted
};
std::u16string_view resultText(ResultKind kind);

// Paths are formed in buffers of 260 UTF-16 units: 259 and the terminator.
inline constexpr std::size_t kPathBufferUnits = 260;
inline constexpr std::size_t kMaxPathUnits = kPathBufferUnits - 1;
// Units the listing pattern "\*.*" adds to a folder.
inline constexpr std::size_t kPatternUnits = 4;
inline constexpr unsigned kAboutSysCommand = 16;
inline constexpr int kBlinkTimerId = 1;
inline constexpr uint32_t kBlinkTimerPeriodMs = 500;
inline constexpr uint32_t kBlinkFramePauseMs = 10;
inline constexpr int kBlinkFrameCount = 5;
inline constexpr uint32_t kStartupPauseMs = 500;
inline constexpr int kUpdateAvailableExitCode = 100;
inline constexpr int kOpenToolsPageExitCode = 101;
inline constexpr int kGiveUpExitStatus = 1;

// The three result-list columns (heading, alignment, width in pixels).
extern const ColumnSpec kResultColumns[3];

// The one-byte key that scrambles the signature files in the executable.
uint8_t resourceKey();

// ---- start-up ----

// False when another instance of this logon runs (the process then ends
// without a window or message), or when no guard can be set up (after a
// message box saying so).
bool passInstanceGuard(PlatformServices &platform);
// The whole process: guard, then the main window (constructed, run
// modally and destroyed by runMainWindow). Returns the exit status.
int runApplication(PlatformServices &platform, const std::function<void()> &runMainWindow);

// Temporary folder + separator + file name; nullopt when there is no
// temporary folder or the path does not fit the 260-unit buffer.
std::optional<NativePath> signatureFilePath(PlatformServices &platform, SignatureFile which);
bool extractSignatureFile(PlatformServices &platform, SignatureFile which);
bool loadOrRemoveSignatureFiles(PlatformServices &platform, EngineCalls &engine, bool load);
bool isAutoScanRequested(const std::vector<std::u16string> &arguments);

// ---- Office check ----
bool enableDebugPrivilege(PlatformServices &platform);
// True for "winword.exe", "excel.exe" and "powerpnt.exe" in any letter case.
bool isOfficeProgramName(std::u16string_view name);
int isOfficeRunning(PlatformServices &platform);

// ---- updater ----
extern std::atomic<int> g_updaterExitCode;
std::u16string updaterCommandLine(std::u16string_view executableFileName);
bool runUpdater(PlatformServices &platform);

// ---- scan worker helpers ----
std::u16string summaryText(int32_t filesScanned, int32_t virusesFound);
// The Windows roots: "C:" to "Y:" (no separator), 23 letters.
std::vector<NativePath> driveLetterRoots();
// folder + separator + name; a folder that already ends in a separator
// (a POSIX root "/") gets none of its own.
NativePath joinPath(const NativePath &folder, const NativePath &name);

class MainWindowLogic;

// What the detached update-check thread holds: the window it may still
// reach (cleared when the window is destroyed) and the platform.
struct UpdateLink {
    UpdateLink(MainWindowLogic *w, PlatformServices &p) : window(w), platform(p) {}
    std::mutex mutex;
    MainWindowLogic *window;
    PlatformServices &platform;
};
int updateCheckThread(const std::shared_ptr<UpdateLink> &link);

class MainWindowLogic {
public:
    // Zeroes the counters and flags and sets the Chinese locale.
    MainWindowLogic(MainWindowView &view, PlatformServices &platform, EngineCalls &engine);
    // Runs onDestroy if the front end has not (the view must still work).
    ~MainWindowLogic();
    MainWindowLogic(const MainWindowLogic &) = delete;
    MainWindowLogic &operator=(const MainWindowLogic &) = delete;

    // Main window initialisation: the system-menu item, then the
    // interactive or the automatic start.
    void onInitDialog();
    void prepareMainWindow();

    void scanCommand();
    void stopCommand();
    // Close box or system-menu Close: stop the worker, delete the files.
    // The front end then closes the window.
    void onCloseRequest();
    // The window object goes away: every worker ends, then the engine is
    // unloaded. Runs once.
    void onDestroy();

    void aboutCommand();
    // True when the command was the About item (the About dialog shown).
    bool onSysCommand(unsigned id);
    void onTimer(int id);

    // ---- the worker's routines ----
    int scanWorkerThread();
    void scanFolder(const NativePath &folder);
    int addResultRow(ResultKind kind, const NativePath &name, const NativePath &fullPath);
    bool moveToRecycleBin(const NativePath &fullPath);

    // ---- state ----
    int32_t filesScanned() const { return filesScanned_.load(); }
    int32_t virusesFound() const { return virusesFound_.load(); }
    bool stopRequested() const { return stopRequested_.load(); }
    void requestStop() { stopRequested_.store(true); }
    bool updateAvailable() const { return updateAvailable_.load(); }
    bool blinkPhase() const { return blinkPhase_; }
    // A worker thread exists that has not ended.
    bool workerRunning() const;
    // Serves the window until every worker thread has ended, and joins them.
    void waitForWorkers();

private:
    friend int updateCheckThread(const std::shared_ptr<UpdateLink> &link);

    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void runStartup(bool automatic);
    void stopWorker();
    void scanFile(const NativePath &fullPath, const NativePath &name);
    void blinkStep();
    bool fits(const NativePath &path, std::size_t extraUnits) const;
    void reapRetiredWorkers();
    static void join(Worker &worker);

    MainWindowView &view_;
    PlatformServices &platform_;
    EngineCalls &engine_;

    std::unique_ptr<Worker> worker_;
    // Workers replaced by a Scan while they still showed their summary.
    std::vector<std::unique_ptr<Worker>> retired_;
    std::atomic<int32_t> filesScanned_{0};
    std::atomic<int32_t> virusesFound_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> updateAvailable_{false};
    bool blinkPhase_ = false;
    std::shared_ptr<UpdateLink> updateLink_;
    bool destroyed_ = false;
};

}  // namespace varnoq::app
