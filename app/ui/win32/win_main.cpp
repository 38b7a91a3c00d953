// Varnoq.exe: the process start of the desktop tool (CTrovelApp).
#include <windows.h>

#include <commctrl.h>

#include "app/engine_calls.h"
#include "app/trovel_logic.h"
#include "app/ui/win32/main_window.h"
#include "app/ui/win32/win32_platform.h"

namespace {

// The application object: its initialisation runs the whole program and
// then reports failure to the framework, so the process ends when the main
// window has closed.
class CTrovelApp {
public:
    int initInstance() {
        // Probing drive letters without a medium must stay silent.
        ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;  // 8
        controls.dwICC = 0xFF;              // ICC_WIN95_CLASSES
        ::InitCommonControlsEx(&controls);

        varnoq::app::win32::Win32Platform platform;
        varnoq::app::ProcessEngineCalls engine;
        return varnoq::app::runApplication(platform, [&] {
            varnoq::app::win32::CTrovelDlg dialog(platform, engine);
            dialog.doModal(nullptr);
        });
    }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CTrovelApp app;
    return app.initInstance();
}
