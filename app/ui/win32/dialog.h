// The little of a dialog framework the tool needs: a modal dialog from a
// template whose messages go to a C++ object, and the control helpers the
// windows use. (MFC's CDialog in the original; it is not available here.)
#pragma once

#include <windows.h>

#include <atomic>
#include <string_view>

namespace varnoq::app::win32 {

class ModalDialog {
public:
    explicit ModalDialog(int templateId) : templateId_(templateId) {}
    virtual ~ModalDialog() = default;
    ModalDialog(const ModalDialog &) = delete;
    ModalDialog &operator=(const ModalDialog &) = delete;

    // Runs the dialog modally; the EndDialog result, or -1 when the template
    // could not be made into a window.
    INT_PTR doModal(HWND owner);
    // Read by the worker too (to send it a change), hence atomic.
    HWND hwnd() const { return hwnd_.load(); }

protected:
    // One message; true when handled, with the dialog procedure's result in
    // `result` (for messages whose answer is DWLP_MSGRESULT, set it too).
    virtual bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) = 0;
    void end(INT_PTR result) { ::EndDialog(hwnd(), result); }
    HWND control(int id) const { return ::GetDlgItem(hwnd(), id); }
    void setItemText(int id, std::u16string_view text) const;

private:
    static INT_PTR CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    int templateId_;
    std::atomic<HWND> hwnd_{nullptr};
};

}  // namespace varnoq::app::win32
