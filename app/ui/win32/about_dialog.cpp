#include "app/ui/win32/about_dialog.h"

#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "app/texts.h"
#include "app/ui/win32/win32_platform.h"
#include "resources/resource.h"
#include "varnoq_app_settings.h"

namespace varnoq::app::win32 {

namespace {

// The link control's markup: text and target are the same address.
std::wstring linkMarkup(std::u16string_view address) {
    const std::wstring a = wideText(address);
    return L"<a href=\"" + a + L"\">" + a + L"</a>";
}

}  // namespace

CAboutDlg::CAboutDlg() : ModalDialog(IDD_ABOUTBOX) {
    // The link control class lives in comctl32 6 and is not in the standard
    // set the application registers; register it before the template needs
    // it (MFC does the same on demand).
    INITCOMMONCONTROLSEX link{sizeof(INITCOMMONCONTROLSEX), ICC_LINK_CLASS};
    ::InitCommonControlsEx(&link);
}

CAboutDlg::~CAboutDlg() {
    if (font_ != nullptr) ::DeleteObject(font_);
}

bool CAboutDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) {
    switch (message) {
    case WM_INITDIALOG: {
        // The template leaves the settings' texts empty: the notice, the
        // mailboxes and the link come from the build's settings.
        setItemText(IDC_ABOUT_NOTICE, settings::kMakerNotice);
        setItemText(IDC_SUPPORT_MAILBOX, settings::kSupportMailbox);
        setItemText(IDC_SAMPLE_MAILBOX, settings::kSampleMailbox);
        const std::wstring markup = linkMarkup(settings::kMakerSite);
        ::SetDlgItemTextW(hwnd(), IDC_SITE_LINK, markup.c_str());
        const std::wstring face = wideText(text::kAboutFontFace);
        font_ = ::CreateFontW(16, 0, 0, 0, FW_NORMAL, FALSE, TRUE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
        if (font_ != nullptr) {
            ::SendMessageW(control(IDC_SUPPORT_MAILBOX), WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
            ::SendMessageW(control(IDC_SAMPLE_MAILBOX), WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        }
        result = TRUE;  // the system sets the initial focus
        return true;
    }
    case WM_CTLCOLORSTATIC: {
        // Read-only edit boxes ask with WM_CTLCOLORSTATIC: the two mailboxes
        // in blue, everything else as the system draws it.
        const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        if (id != IDC_SUPPORT_MAILBOX && id != IDC_SAMPLE_MAILBOX) return false;
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, RGB(0, 0, 255));
        ::SetBkColor(dc, ::GetSysColor(COLOR_3DFACE));
        result = reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_3DFACE));
        return true;
    }
    case WM_NOTIFY: {
        const auto *header = reinterpret_cast<const NMHDR *>(lParam);
        if (header->idFrom != IDC_SITE_LINK || (header->code != NM_CLICK && header->code != NM_RETURN)) return false;
        const auto *link = reinterpret_cast<const NMLINK *>(lParam);
        ::ShellExecuteW(nullptr, L"open", link->item.szUrl, nullptr, nullptr, SW_SHOWNORMAL);
        ::SetWindowLongPtrW(hwnd(), DWLP_MSGRESULT, 0);
        result = TRUE;
        return true;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            end(LOWORD(wParam));
            result = TRUE;
            return true;
        }
        return false;
    default:
        return false;
    }
}

}  // namespace varnoq::app::win32
