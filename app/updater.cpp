// The update check: run the updater beside the tool and act on its exit code.
#include "app/texts.h"
#include "app/trovel_logic.h"
#include "varnoq_app_settings.h"

namespace varnoq::app {

std::atomic<int> g_updaterExitCode{0};

std::u16string updaterCommandLine(std::u16string_view executableFileName) {
    // The tool's own file name goes in unquoted, so a name with a space
    // reaches the updater as two arguments.
    std::u16string line(text::kUpdaterCommandPrefix);
    line += executableFileName;
    return line;
}

bool runUpdater(PlatformServices &platform) {
    const std::optional<NativePath> executable = platform.executablePath();
    if (!executable || executable->empty()) return false;
    if (platform.displayText(*executable).size() > kMaxPathUnits) return false;
    const NativePath folder = executable->parent_path();
    if (folder.empty()) return false;
    const NativePath program = joinPath(folder, NativePath(platform.updaterFileName()));
    if (platform.displayText(program).size() > kMaxPathUnits) return false;
    const std::u16string commandLine = updaterCommandLine(platform.displayText(executable->filename()));
    const std::optional<int> exitCode = platform.runAndWait(program, commandLine);
    if (!exitCode) return false;
    g_updaterExitCode.store(*exitCode);
    return true;
}

int updateCheckThread(const std::shared_ptr<UpdateLink> &link) {
    if (!link || !runUpdater(link->platform)) return 0;
    const int code = g_updaterExitCode.load();
    if (code == kUpdateAvailableExitCode) {
        std::lock_guard<std::mutex> lock(link->mutex);
        if (link->window != nullptr) {
            // The flag first, so that the first tick already sees it.
            link->window->updateAvailable_.store(true);
            link->window->view_.startBlinkTimer();
        }
    } else if (code == kOpenToolsPageExitCode) {
        link->platform.openUrl(std::u16string(settings::kToolsPage));
    }
    return 0;
}

}  // namespace varnoq::app
