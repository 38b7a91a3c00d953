/*
 * Ties one C++ object to one modal Win32 dialog. doModal passes the object's address as the
 * creation parameter, procedure stores it in DWLP_USER at WM_INITDIALOG, and later messages find
 * it there and go to onMessage.
 */
#include "app/ui/win32/dialog.h"

#include <string>

#include "app/ui/win32/win32_platform.h"

namespace varnoq::app::win32 {

INT_PTR ModalDialog::doModal(HWND owner) {
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), owner, procedure,
                             reinterpret_cast<LPARAM>(this));
}

void ModalDialog::setItemText(int id, std::u16string_view text) const {
    const std::wstring wide = wideText(text);
    ::SetDlgItemTextW(hwnd(), id, wide.c_str());
}

INT_PTR CALLBACK ModalDialog::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    ModalDialog *self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<ModalDialog *>(lParam);
        // Set before onMessage runs, because the WM_INITDIALOG handlers already reach their
        // controls through hwnd().
        self->hwnd_.store(hwnd);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<ModalDialog *>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages before WM_INITDIALOG (WM_SETFONT, ...) get default handling.
    if (self == nullptr) return FALSE;
    INT_PTR result = FALSE;
    const bool handled = self->onMessage(message, wParam, lParam, result);
    // Unbound only after onMessage has seen this last message; from then on hwnd() is null.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_.store(nullptr);
    }
    return handled ? result : FALSE;
}

}  // namespace varnoq::app::win32
