#include "app/ui/win32/main_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "app/ui/win32/about_dialog.h"
#include "app/ui/win32/statement_dialog.h"
#include "app/ui/win32/win32_platform.h"
#include "resources/resource.h"

namespace varnoq::app::win32 {

namespace {

// lParam: a std::function<void()> to run on the window thread.
constexpr UINT kRunOnWindowThread = WM_APP + 1;
// Posted by the update-check thread: SetTimer needs the window's own thread.
constexpr UINT kStartBlinkTimer = WM_APP + 2;

constexpr COLORREF kCurrentFileColour = RGB(255, 0, 0);

}  // namespace

void drawButtonFrame(HBITMAP bitmap, const RECT &rect, HDC surface) {
    if (bitmap == nullptr || surface == nullptr) return;
    ::SetBkMode(surface, TRANSPARENT);
    HDC memory = ::CreateCompatibleDC(surface);
    if (memory == nullptr) return;
    HGDIOBJ previous = ::SelectObject(memory, bitmap);
    BITMAP info{};
    ::GetObjectW(bitmap, sizeof info, &info);
    ::StretchBlt(surface, 0, 0, rect.right - rect.left, rect.bottom - rect.top, memory, 0, 0, info.bmWidth,
                 info.bmHeight, SRCCOPY);
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
}

CTrovelDlg::CTrovelDlg(PlatformServices &platform, EngineCalls &engine)
    : ModalDialog(IDD_TROVEL_DIALOG), logic_(*this, platform, engine) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    icon_ = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                              ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                   ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0));
}

CTrovelDlg::~CTrovelDlg() {
    // Workers first (they call the engine), then the engine's unload.
    logic_.onDestroy();
    if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
}

void CTrovelDlg::onWindowThread(const std::function<void()> &action) {
    HWND window = hwnd();
    if (window == nullptr) return;  // the window is gone: nothing to change
    // On the window thread SendMessage calls the procedure directly; from
    // the worker it waits until the window thread has run the action.
    ::SendMessageW(window, kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(&action));
}

// ---- window thread ----

void CTrovelDlg::appendAboutMenuItem(std::u16string_view text) {
    // The item's text is string 101 of the resources when it is there.
    wchar_t loaded[256] = {};
    const int n = ::LoadStringW(::GetModuleHandleW(nullptr), IDS_ABOUTBOX, loaded, 256);
    const std::wstring caption = n > 0 ? std::wstring(loaded, static_cast<std::size_t>(n)) : wideText(text);
    if (caption.empty()) return;
    HMENU menu = ::GetSystemMenu(hwnd(), FALSE);
    if (menu == nullptr) return;
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, caption.c_str());
}

StatementResult CTrovelDlg::showStatementDialog() {
    CDutyAssert statement;
    // Owned by the main window, which is not shown yet at this point.
    return statement.run(hwnd());
}

void CTrovelDlg::setupResultList(std::span<const ColumnSpec> columns) {
    HWND list = control(IDC_RESULT_LIST);
    ListView_SetExtendedListViewStyle(list, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    int index = 0;
    for (const ColumnSpec &column : columns) {
        std::wstring heading = wideText(column.heading);
        LVCOLUMNW c{};
        c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        c.fmt = column.alignment == ColumnAlignment::Centre ? LVCFMT_CENTER : LVCFMT_LEFT;
        c.cx = column.width;
        c.pszText = heading.data();
        c.iSubItem = index;
        ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&c));
        ++index;
    }
}

void CTrovelDlg::clearResultRows() {
    onWindowThread([this] { ListView_DeleteAllItems(control(IDC_RESULT_LIST)); });
}

void CTrovelDlg::showAboutDialog() {
    CAboutDlg about;
    about.doModal(hwnd());
}

void CTrovelDlg::setAboutCaption(std::u16string_view caption) { setItemText(IDC_ABOUT, caption); }

bool CTrovelDlg::drawAboutFrame(int frame) {
    HWND button = control(IDC_ABOUT);
    HDC surface = button != nullptr ? ::GetDC(button) : nullptr;
    if (surface == nullptr) return false;
    RECT rect{};
    ::GetClientRect(button, &rect);
    HBITMAP bitmap = static_cast<HBITMAP>(::LoadImageW(::GetModuleHandleW(nullptr),
                                                       MAKEINTRESOURCEW(IDB_BLINK_FRAME1 + frame), IMAGE_BITMAP,
                                                       0, 0, LR_CREATEDIBSECTION));
    drawButtonFrame(bitmap, rect, surface);
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    ::ReleaseDC(button, surface);
    return true;
}

void CTrovelDlg::stopBlinkTimer() { ::KillTimer(hwnd(), kBlinkTimerId); }

void CTrovelDlg::serveWindowUntil(const std::function<bool()> &done) {
    // The worker's window changes arrive as sent messages, which
    // PeekMessage delivers; a quit request is kept for the outer loop.
    bool quit = false;
    int quitCode = 0;
    while (!done()) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = static_cast<int>(msg.wParam);
                continue;
            }
            if (hwnd() != nullptr && ::IsDialogMessageW(hwnd(), &msg)) continue;
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    if (quit) ::PostQuitMessage(quitCode);
}

// ---- worker or window thread ----

int CTrovelDlg::addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) {
    int index = -1;
    onWindowThread([&] {
        HWND list = control(IDC_RESULT_LIST);
        std::wstring columns[3] = {wideText(name), wideText(result), wideText(path)};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        item.iSubItem = 0;
        item.pszText = columns[0].data();
        index = static_cast<int>(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (index < 0) return;
        for (int sub = 1; sub < 3; ++sub) {
            LVITEMW cell{};
            cell.iSubItem = sub;
            cell.pszText = columns[sub].data();
            ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&cell));
        }
    });
    return index;
}

void CTrovelDlg::setCurrentFile(std::u16string_view text) {
    onWindowThread([&] { setItemText(IDC_CURRENT_FILE, text); });
}

void CTrovelDlg::setStatus(std::u16string_view text) {
    onWindowThread([&] { setItemText(IDC_STATUS, text); });
}

void CTrovelDlg::enableScan(bool enabled) {
    onWindowThread([&] { ::EnableWindow(control(IDC_SCAN), enabled ? TRUE : FALSE); });
}

void CTrovelDlg::enableStop(bool enabled) {
    onWindowThread([&] { ::EnableWindow(control(IDC_STOP), enabled ? TRUE : FALSE); });
}

void CTrovelDlg::showMessageBox(std::u16string_view caption, std::u16string_view text) {
    // No owner window, on the calling thread: the worker's summary box runs
    // its own message loop on the worker, so the main window stays usable
    // and a Stop or close while the box is up only waits for the box (the
    // window thread never sits inside a box that the worker waits on).
    const std::wstring c = wideText(caption);
    const std::wstring t = wideText(text);
    ::MessageBoxW(nullptr, t.c_str(), c.c_str(), MB_OK);
}

// ---- update-check thread ----

void CTrovelDlg::startBlinkTimer() {
    HWND window = hwnd();
    if (window != nullptr) ::PostMessageW(window, kStartBlinkTimer, 0, 0);
}

// ---- events ----

void CTrovelDlg::onPaintMinimized() {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(hwnd(), &paint);
    ::SendMessageW(hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cx = ::GetSystemMetrics(SM_CXICON);
    const int cy = ::GetSystemMetrics(SM_CYICON);
    RECT client{};
    ::GetClientRect(hwnd(), &client);
    const int x = (client.right - client.left - cx + 1) / 2;
    const int y = (client.bottom - client.top - cy + 1) / 2;
    ::DrawIcon(dc, x, y, icon_);
    ::EndPaint(hwnd(), &paint);
}

bool CTrovelDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result) {
    switch (message) {
    case WM_INITDIALOG:
        ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL,
                       reinterpret_cast<LPARAM>(smallIcon_ != nullptr ? smallIcon_ : icon_));
        logic_.onInitDialog();
        result = TRUE;
        return true;
    case kRunOnWindowThread:
        (*reinterpret_cast<const std::function<void()> *>(lParam))();
        ::SetWindowLongPtrW(hwnd(), DWLP_MSGRESULT, 0);
        result = TRUE;
        return true;
    case kStartBlinkTimer:
        ::SetTimer(hwnd(), kBlinkTimerId, kBlinkTimerPeriodMs, nullptr);
        result = TRUE;
        return true;
    case WM_SYSCOMMAND:
        if (logic_.onSysCommand(static_cast<unsigned>(wParam))) {
            result = TRUE;
            return true;
        }
        return false;
    case WM_PAINT:
        if (!::IsIconic(hwnd())) return false;
        onPaintMinimized();
        result = TRUE;
        return true;
    case WM_QUERYDRAGICON:
        result = reinterpret_cast<INT_PTR>(icon_);
        return true;
    case WM_DROPFILES:
        // Accepted by the cursor, then ignored.
        ::DragFinish(reinterpret_cast<HDROP>(wParam));
        result = TRUE;
        return true;
    case WM_TIMER:
        logic_.onTimer(static_cast<int>(wParam));
        return false;
    case WM_CTLCOLORSTATIC: {
        if (::GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) != IDC_CURRENT_FILE) return false;
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, kCurrentFileColour);
        ::SetBkColor(dc, ::GetSysColor(COLOR_3DFACE));
        result = reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_3DFACE));
        return true;
    }
    case WM_CLOSE:
        // Close box and system-menu Close: the shutdown steps, then the end.
        logic_.onCloseRequest();
        end(IDCANCEL);
        result = TRUE;
        return true;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_SCAN: logic_.scanCommand(); break;
        case IDC_STOP: logic_.stopCommand(); break;
        case IDC_ABOUT: logic_.aboutCommand(); break;
        case IDOK:
        case IDCANCEL:
            // Enter and Escape end the dialog as the framework's defaults do,
            // without the close request's steps.
            end(LOWORD(wParam));
            break;
        default: return false;
        }
        result = TRUE;
        return true;
    default:
        return false;
    }
}

}  // namespace varnoq::app::win32
