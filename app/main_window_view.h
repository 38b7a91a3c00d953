// What the logic asks of the main window. The front end (Qt widgets, Win32
// dialogs) implements it; the tests use a recording fake.
//
// Threads: the calls marked "worker" may come from the scan worker; the
// front end carries each of them out on the window thread and returns only
// when it is done (a blocking queued call, a sent message), so the worker
// never touches a window itself. startBlinkTimer comes from the update-check
// thread and may be carried out later. Everything else is called on the
// window thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace varnoq::app {

enum class ColumnAlignment { Left, Centre };

struct ColumnSpec {
    std::u16string_view heading;
    ColumnAlignment alignment;
    int width;  // pixels
};

enum class StatementResult {
    Continue,  // Agree, Enter, Escape: start-up goes on
    GiveUp,    // the process ends with status 1
};

class MainWindowView {
public:
    virtual ~MainWindowView() = default;

    // ---- window thread ----
    // Adds a separator and the About item (command 16) to the system menu.
    virtual void appendAboutMenuItem(std::u16string_view text) = 0;
    virtual StatementResult showStatementDialog() = 0;
    // Extended styles grid lines and full-row selection, then the columns.
    virtual void setupResultList(std::span<const ColumnSpec> columns) = 0;
    virtual void clearResultRows() = 0;
    virtual void showAboutDialog() = 0;  // modal
    virtual void setAboutCaption(std::u16string_view caption) = 0;
    // Paints blink frame 0-4 over the About button; false when the button
    // cannot be drawn on now.
    virtual bool drawAboutFrame(int frame) = 0;
    virtual void stopBlinkTimer() = 0;
    // Keeps serving window events (among them the worker's calls) until
    // done() is true.
    virtual void serveWindowUntil(const std::function<bool()> &done) = 0;

    // ---- worker (or window thread) ----
    // Appends a row; returns its index.
    virtual int addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) = 0;
    virtual void setCurrentFile(std::u16string_view text) = 0;
    virtual void setStatus(std::u16string_view text) = 0;
    virtual void enableScan(bool enabled) = 0;
    virtual void enableStop(bool enabled) = 0;
    // A box with no owner window and an OK button only; returns when it
    // is dismissed. A box shown for the worker leaves the window usable.
    virtual void showMessageBox(std::u16string_view caption, std::u16string_view text) = 0;

    // ---- update-check thread ----
    // Starts timer 1 with a period of 500 ms.
    virtual void startBlinkTimer() = 0;
};

}  // namespace varnoq::app
