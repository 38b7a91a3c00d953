// varnoq: the desktop tool. Started with "k10" as the last argument it scans
// at once, without the statement and the update check.
#include <QApplication>
#include <string>
#include <vector>

#include "app/trovel_logic.h"
#include "app/ui/qt/qt_platform.h"
#include "app/ui/qt/trovel_dlg.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
    using namespace varnoq::app;
    // The arguments as the process got them (QApplication takes its own out).
    posix::PosixPlatformOptions options;
    for (int i = 0; i < argc; ++i) options.arguments.push_back(varnoq::platform::toUtf16(NativePath(argv[i])));
    QApplication application(argc, argv);
    // Never destroyed: the update-check thread, which nobody waits for, may
    // still use it while the process ends.
    static auto *platform = new qt::QtPlatform(std::move(options));
    static ProcessEngineCalls engine;
    return runApplication(*platform, [] {
        qt::CTrovelDlg window(*platform, engine);
        window.initialise();
        window.exec();
    });
}
