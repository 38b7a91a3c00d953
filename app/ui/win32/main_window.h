// CTrovelDlg: the main window (template 102) as a Win32 dialog. It owns the
// toolkit-free MainWindowLogic, forwards its events to it and carries out
// the logic's window changes; a change asked from another thread is sent to
// the window thread (SendMessage) and done there before the call returns.
#pragma once

#include <functional>

#include "app/engine_calls.h"
#include "app/main_window_view.h"
#include "app/platform_services.h"
#include "app/trovel_logic.h"
#include "app/ui/win32/dialog.h"

namespace varnoq::app::win32 {

class CTrovelDlg final : public ModalDialog, public MainWindowView {
public:
    CTrovelDlg(PlatformServices &platform, EngineCalls &engine);
    // Destroying the window object unloads the engine (after every worker).
    ~CTrovelDlg() override;

    // ---- MainWindowView ----
    void appendAboutMenuItem(std::u16string_view text) override;
    StatementResult showStatementDialog() override;
    void setupResultList(std::span<const ColumnSpec> columns) override;
    void clearResultRows() override;
    void showAboutDialog() override;
    void setAboutCaption(std::u16string_view caption) override;
    bool drawAboutFrame(int frame) override;
    void stopBlinkTimer() override;
    void serveWindowUntil(const std::function<bool()> &done) override;
    int addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) override;
    void setCurrentFile(std::u16string_view text) override;
    void setStatus(std::u16string_view text) override;
    void enableScan(bool enabled) override;
    void enableStop(bool enabled) override;
    void showMessageBox(std::u16string_view caption, std::u16string_view text) override;
    void startBlinkTimer() override;

protected:
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) override;

private:
    // Runs the action on the window thread and returns when it is done.
    void onWindowThread(const std::function<void()> &action);
    void onPaintMinimized();

    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    MainWindowLogic logic_;
};

// Paints one bitmap stretched over the rectangle (0, 0, width, height) of
// the surface; nothing when either is missing.
void drawButtonFrame(HBITMAP bitmap, const RECT &rect, HDC surface);

}  // namespace varnoq::app::win32
