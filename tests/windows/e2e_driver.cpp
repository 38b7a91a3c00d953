// varnoq-e2e-driver: drives Varnoq.exe under Wine (or Windows) the way a
// user would and checks what its windows show.
//
//   varnoq-e2e-driver startup TOOL [SHOT_DIR]
//       interactive start: Give up; the statement, Agree, the ready main
//       window, the updater (a stand-in with exit code 100) and the About
//       blink, About from the system menu and the button, Scan then Stop, a
//       second instance that ends silently, the close box.
//   varnoq-e2e-driver k10 TOOL ENGINE_DLL DATABASE_DIR SHOT_DIR
//       writes the test viruses onto C:, runs "Varnoq.exe k10", reads the
//       result list and the summary box, dismisses it, closes the tool, and
//       checks the files and the numbers; screenshots go to SHOT_DIR.
//
// Exit status 0 when every check passed. Output is UTF-8.
#include <windows.h>

#include <commctrl.h>
#include <shlwapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_documents.h"
#if VARNOQ_WITH_PACKAGES
#include "testing/package_documents.h"
#endif
#include "testing/test_virus_strings.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Raised by Check alone. Both scenarios return 1 when it is not zero, so a failed check decides
// the exit status even if all later steps work.
int g_failures = 0;

void Print(const std::wstring &text) {
    // The first call only measures. The length is passed explicitly, so n counts no terminator,
    // and an empty text gives 0 and prints just the newline.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                              nullptr);
    bytes.push_back('\n');
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// A failure is counted and the run goes on; a scenario has to return by itself where its next
// steps need a window or process that is missing.
void Check(bool ok, const std::wstring &what) {
    Print(std::wstring(ok ? L"ok    " : L"FAIL  ") + what);
    if (!ok) ++g_failures;
}

// Polls until the condition holds or the time is up.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once and a change during the
    // last sleep still counts. A condition that blocks, such as a WindowText call on a hung
    // window, can overrun the timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::wstring WindowText(HWND window) {
    // The message is sent directly because GetWindowTextW does not fetch the text of a control in
    // another process. A window that does not answer within five seconds reads as an empty text,
    // so an empty result does not prove an empty control.
    wchar_t buffer[2048] = {};
    DWORD_PTR length = 0;
    // WM_GETTEXT is marshalled across processes by the system.
    if (!::SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                               &length))
        return L"";
    return std::wstring(buffer, std::min<std::size_t>(length, 2047));
}

std::wstring ClassName(HWND window) {
    wchar_t buffer[256] = {};
    ::GetClassNameW(window, buffer, 256);
    return buffer;
}

// A visible top-level dialog of the process with that title.
HWND FindDialog(DWORD pid, const std::wstring &title) {
    // The callback must be a plain function pointer, so the lambda captures nothing and gets its
    // input and result through the LPARAM. Returning FALSE ends the enumeration at the first
    // match.
    struct Search {
        DWORD pid;
        const std::wstring *title;
        HWND found;
    } search{pid, &title, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto *s = reinterpret_cast<Search *>(parameter);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            // #32770 is the class name the system gives to dialogs, message boxes included, so one
            // search serves the main window, the hint and the summary.
            if (owner != s->pid || !::IsWindowVisible(window) || ClassName(window) != L"#32770") return TRUE;
            // For a top-level window of another process GetWindowTextW reads the stored caption
            // and sends no message, so a busy tool cannot block the search.
            wchar_t text[512] = {};
            ::GetWindowTextW(window, text, 512);
            if (*s->title != text) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Every visible top-level window of the process.
std::vector<HWND> ProcessWindows(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto *s = reinterpret_cast<Search *>(parameter);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->pid && ::IsWindowVisible(window)) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The list view lives in the tool's process: its item texts are read
// through a buffer allocated there.
class RemoteList {
public:
    RemoteList(HWND list, DWORD pid) : list_(list) {
        // Either step may fail. remote_ then stays null, which usable() reports, which Write turns
        // into a failure and which the destructor skips.
        process_ = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                                 FALSE, pid);
        if (process_ != nullptr)
            remote_ = static_cast<char *>(::VirtualAllocEx(process_, nullptr, kSize, MEM_COMMIT, PAGE_READWRITE));
    }
    ~RemoteList() {
        // The block belongs to the other process and is freed through its handle, so the handle
        // has to be closed last.
        if (remote_ != nullptr) ::VirtualFreeEx(process_, remote_, 0, MEM_RELEASE);
        if (process_ != nullptr) ::CloseHandle(process_);
    }
    RemoteList(const RemoteList &) = delete;
    RemoteList &operator=(const RemoteList &) = delete;

    int rows() const { return static_cast<int>(Send(LVM_GETITEMCOUNT, 0, 0)); }
    std::wstring cell(int row, int column) const {
        LVITEMW item{};
        item.iSubItem = column;
        item.cchTextMax = kChars;
        // This is an address in the tool's process and must not be dereferenced here. The
        // structure is laid out as this driver was built, so driver and tool need the same pointer
        // size.
        item.pszText = reinterpret_cast<LPWSTR>(remote_ + kTextOffset);
        if (!Write(&item, sizeof item)) return L"<unreadable>";
        Send(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote_));
        return ReadText();
    }
    std::optional<std::wstring> heading(int column) const {
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT;
        c.cchTextMax = kChars;
        c.pszText = reinterpret_cast<LPWSTR>(remote_ + kTextOffset);
        if (!Write(&c, sizeof c)) return std::nullopt;
        // The message fails for a column that does not exist; Startup asks for column 3 and
        // expects no value, to show that the list ends at column 2.
        if (!Send(LVM_GETCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(remote_)))
            return std::nullopt;
        return ReadText();
    }
    int width(int column) const { return static_cast<int>(Send(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0)); }
    bool usable() const { return remote_ != nullptr; }

private:
    static constexpr std::size_t kSize = 8192;
    // The structure sits at offset 0 and its text at 512. 1024 characters take 2048 bytes, so the
    // text ends at 2560, well inside the 8192 allocated.
    static constexpr std::size_t kTextOffset = 512;
    static constexpr int kChars = 1024;

    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) const {
        // Stays 0 if the list does not answer in time, so rows() then reads as an empty list and
        // heading() as no value.
        DWORD_PTR result = 0;
        ::SendMessageTimeoutW(list_, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result);
        return static_cast<LRESULT>(result);
    }
    bool Write(const void *data, std::size_t size) const {
        // The text is emptied before each request; if the list fills in nothing, the cell reads as
        // empty and not as the one read before it.
        wchar_t zero = L'\0';
        SIZE_T done = 0;
        return remote_ != nullptr && ::WriteProcessMemory(process_, remote_, data, size, &done) && done == size &&
               ::WriteProcessMemory(process_, remote_ + kTextOffset, &zero, sizeof zero, &done);
    }
    std::wstring ReadText() const {
        wchar_t buffer[kChars + 1] = {};
        SIZE_T done = 0;
        if (!::ReadProcessMemory(process_, remote_ + kTextOffset, buffer, sizeof(wchar_t) * kChars, &done))
            return L"<unreadable>";
        buffer[kChars] = L'\0';
        return buffer;
    }

    HWND list_;
    HANDLE process_ = nullptr;
    char *remote_ = nullptr;
};

// The whole screen as a 24-bit BMP (the virtual desktop under Wine).
bool SaveScreen(const fs::path &file) {
    HDC screen = ::GetDC(nullptr);
    if (screen == nullptr) return false;
    const int width = ::GetDeviceCaps(screen, HORZRES);
    const int height = ::GetDeviceCaps(screen, VERTRES);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap != nullptr && memory != nullptr) {
        // A bitmap cannot be deleted while it is selected into a device context, so the previous
        // object is put back before DeleteObject runs.
        HGDIOBJ previous = ::SelectObject(memory, bitmap);
        // GDI may batch its drawing, so GdiFlush has to come between the copy and the direct
        // reading of bits.
        ok = ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY | CAPTUREBLT) != FALSE;
        ::GdiFlush();
        // BMP rows are padded to a multiple of four bytes: a width of 1366 needs 4098 bytes and
        // gets 4100.
        const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
        const DWORD imageSize = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42;
        header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        header.bfSize = header.bfOffBits + imageSize;
        if (ok) {
            FILE *out = ::_wfopen(file.c_str(), L"wb");
            ok = out != nullptr;
            if (out != nullptr) {
                std::fwrite(&header, sizeof header, 1, out);
                std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
                std::fwrite(bits, 1, imageSize, out);
                std::fclose(out);
            }
        }
        ::SelectObject(memory, previous);
    }
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    if (memory != nullptr) ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return ok;
}

// The struct closes nothing itself: whoever calls Start closes the handle. A null handle means
// that the process was not started, and WaitExit must not be called with it.
struct Process {
    HANDLE handle = nullptr;
    DWORD pid = 0;
};

Process Start(const fs::path &tool, const std::wstring &arguments) {
    // The quotes keep a path with spaces as one argument. CreateProcessW may write to the command
    // line it is given, so it needs this modifiable string and not a constant.
    std::wstring line = L"\"" + tool.wstring() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    Process p;
    if (!::CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          tool.parent_path().c_str(), &startup, &info))
        return p;
    ::CloseHandle(info.hThread);
    p.handle = info.hProcess;
    p.pid = info.dwProcessId;
    return p;
}

std::optional<DWORD> WaitExit(const Process &p, DWORD milliseconds) {
    // No value means that the process was not seen to end in time, which callers keep apart from
    // an exit code of 0.
    if (::WaitForSingleObject(p.handle, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(p.handle, &code);
    return code;
}

// Posted, not sent: a handler that opens a modal dialog would hold a sent message until that
// dialog closes, and the driver could not go on to operate it. The command goes to the dialog
// itself, so it arrives even if the button is disabled.
void Click(HWND dialog, int id) {
    HWND button = ::GetDlgItem(dialog, id);
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

bool Enabled(HWND dialog, int id) { return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE; }

fs::path TempFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    // The path comes back with a trailing backslash, so TempSignatureFile yields two before the
    // name, which Windows takes as one.
    const DWORD n = ::GetTempPathW(MAX_PATH, buffer);
    return fs::path(std::wstring(buffer, n));
}

// The tool's temporary signature files: temporary folder + "\index.qzi".
fs::path TempSignatureFile(const wchar_t *name) { return fs::path(TempFolder().wstring() + L"\\" + name); }

// Counts the files the tool's walk visits: C: to Y:, depth first, folders
// whose name begins with "." left out, paths within 259 units.
long CountWalkedFiles() {
    long count = 0;
    std::vector<std::wstring> folders;
    // Pushed from Y down to C, because the stack is emptied from the back and C: is to come first.
    for (wchar_t letter = L'Y'; letter >= L'C'; --letter) folders.push_back(std::wstring{letter, L':'});
    while (!folders.empty()) {
        const std::wstring folder = folders.back();
        folders.pop_back();
        // The four units are the search pattern appended below: a folder of 255 units is still
        // opened, one of 256 is not. A drive that does not exist drops out at FindFirstFileW.
        if (folder.size() + 4 > 259) continue;
        WIN32_FIND_DATAW data{};
        HANDLE find = ::FindFirstFileW((folder + L"\\*.*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring path = folder + L"\\" + data.cFileName;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // The test for a leading dot also drops the entries . and .., which would
                // otherwise lead the walk round in circles until the length limit. It applies to
                // folders only, so a file such as .profile is counted.
                if (data.cFileName[0] != L'.' && path.size() <= 259) folders.push_back(path);
            } else if (path.size() <= 259) {
                ++count;
            }
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    return count;
}

// ---- the test viruses ----

struct Planted {
    fs::path path;
    std::wstring result;  // expected text of the result column; empty: no row
    bool stays;           // still on C: after the scan
};

std::string SourceWith(std::string_view marker) {
    // The marker stands in a comment line, so it is part of the module's source without being run.
    return "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " + std::string(marker) +
           "\r\n    MsgBox \"hello\"\r\nEnd Sub\r\n";
}

const wchar_t kCleaned[] = L"发现病毒,清除成功";
const wchar_t kRecycled[] = L"病毒清除失败,删至回收站";

std::vector<Planted> PlantTestViruses() {
    using namespace varnoq::test;
    const fs::path root = L"C:\\varnoq-e2e";
    std::error_code ec;
    // Leftovers of an earlier run could add rows to the list. The error code overload keeps a
    // failure from throwing. The document placed directly in the root of C: lies outside this
    // folder and is not removed here.
    fs::remove_all(root, ec);
    fs::create_directories(root / L"宏病毒样本");
    fs::create_directories(root / L".hidden");
    // The writes below address these entries by index, so a new one goes at the end or the numbers
    // change with it. Without packages six entries have a result text and one, slides.ppt, does
    // not stay.
    std::vector<Planted> planted = {
        {root / L"宏病毒样本" / L"报告.doc", kCleaned, true},
        {root / L"budget.xls", kCleaned, true},
        {root / L"word6.doc", kCleaned, true},
        {root / L"book95.xls", kCleaned, true},
        {root / L"slides.ppt", kRecycled, false},
        {L"C:\\根目录病毒.doc", kCleaned, true},
        {root / L".hidden" / L"not-walked.doc", L"", true},
        {root / L"clean.doc", L"", true},
        {root / L"notes.txt", L"", true},
    };
    writeFile(planted[0].path, wordVbaDocument(SourceWith(kTestStringVbaSource)));
    writeFile(planted[1].path, excelVbaWorkbook(SourceWith(kTestStringVbaSource)));
    writeFile(planted[2].path, word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)));
    writeFile(planted[3].path, excel5BookWorkbook(kTestStringBookStream));
    writeFile(planted[4].path, powerPointDocument(kTestStringPowerPoint));
    writeFile(planted[5].path, wordVbaDocument(SourceWith(kTestStringVbaSource)));
    // The same contents as at index 5, so a missing row points to the folder being left out and
    // not to the document.
    writeFile(planted[6].path, wordVbaDocument(SourceWith(kTestStringVbaSource)));
    writeFile(planted[7].path, wordVbaDocument("Attribute VB_Name = \"Module1\"\r\nSub A()\r\nEnd Sub\r\n"));
    const std::string text = "not a document\r\n";
    writeFile(planted[8].path, std::vector<uint8_t>(text.begin(), text.end()));
#if VARNOQ_WITH_PACKAGES
    // Packages: cleaned by rebuilding them, clean on the rescan.
    planted.push_back({root / L"宏病毒样本" / L"报告.docm", kCleaned, true});
    writeFile(planted.back().path, docmDocument(SourceWith(kTestStringVbaSource)));
    planted.push_back({root / L"budget.xlsm", kCleaned, true});
    writeFile(planted.back().path, xlsmWorkbook("", std::string(kTestStringMacroSheet)));
#endif
    return planted;
}

// ---- scenarios ----

// The statement of a fresh start, or null.
HWND WaitForStatement(const Process &p) {
    // Recognised by its Agree button, control 1022, and not by title. On a timeout the result is
    // null and the caller decides what to end.
    HWND statement = nullptr;
    WaitFor([&] {
        for (HWND w : ProcessWindows(p.pid))
            if (ClassName(w) == L"#32770" && ::GetDlgItem(w, 1022) != nullptr) statement = w;
        return statement != nullptr;
    }, 60s);
    return statement;
}

std::string ReadSmallFile(const fs::path &file) {
    FILE *in = ::_wfopen(file.c_str(), L"rb");
    if (in == nullptr) return {};
    // Reads at most 4096 bytes. A missing file and an empty one both give an empty string, so
    // Startup can poll for the updater's output without a case for either.
    std::string bytes(4096, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    return bytes;
}

int Startup(const fs::path &tool, const fs::path &shots) {
    // Give up: the process ends with status 1 before anything is unpacked.
    {
        const Process g = Start(tool, L"");
        HWND statement = g.handle ? WaitForStatement(g) : nullptr;
        Check(statement != nullptr, L"Give up: the statement dialog is shown");
        if (statement != nullptr) Click(statement, 1021);
        const std::optional<DWORD> code = g.handle ? WaitExit(g, 30000) : std::nullopt;
        Check(code.has_value() && *code == 1, L"Give up ends the process with status 1");
        // A process still running here would make the next Start a second instance, which ends at
        // once, so it is ended by force.
        if (g.handle && !code) ::TerminateProcess(g.handle, 9);
        if (g.handle) ::CloseHandle(g.handle);
        Check(!::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()), L"Give up: nothing unpacked");
    }

    // An updater beside the tool that announces an update (exit code 100).
    const fs::path updater = tool.parent_path() / L"qzupdate.exe";
    // Deleted before the start, so the wait for a non-empty file further down cannot be met by
    // what an earlier run wrote.
    const fs::path updaterArgs = TempFolder() / L"varnoq-updater-args.txt";
    ::DeleteFileW(updaterArgs.c_str());
    Check(::CopyFileW((tool.parent_path() / L"varnoq-fake-updater.exe").c_str(), updater.c_str(), FALSE) != FALSE,
          L"qzupdate.exe (exit code 100) placed beside the tool");
    // The function has several returns; the destructor removes the copied updater on each of them.
    struct RemoveUpdater {
        fs::path path;
        ~RemoveUpdater() { ::DeleteFileW(path.c_str()); }
    } removeUpdater{updater};

    const Process p = Start(tool, L"");
    Check(p.handle != nullptr, L"Varnoq.exe starts");
    if (p.handle == nullptr) return 1;
    HWND statement = WaitForStatement(p);
    Check(statement != nullptr, L"the statement dialog is shown");
    if (statement == nullptr) {
        ::TerminateProcess(p.handle, 9);
        return 1;
    }
    Check(WindowText(::GetDlgItem(statement, 1005)) == L"声  明", L"statement heading");
    Check(WindowText(::GetDlgItem(statement, 1022)) == L"同\u3000意", L"Agree caption");
    Check(WindowText(::GetDlgItem(statement, 1021)) == L"放\u3000弃", L"Give up caption");
    Check(WindowText(::GetDlgItem(statement, 1006)).rfind(L" \u3000\u3000本专杀工具", 0) == 0, L"statement text");
    Check(!::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()),
          L"nothing unpacked while the statement is shown");
    Click(statement, 1022);

    HWND main = nullptr;
    WaitFor([&] {
        main = FindDialog(p.pid, L"Varnoq(v1.8)");
        return main != nullptr && WindowText(::GetDlgItem(main, 1010)) == L"扫 描 未 启 动 ！";
    }, 60s);
    Check(main != nullptr, L"the main window opens after Agree");
    if (main == nullptr) {
        ::TerminateProcess(p.handle, 9);
        return 1;
    }
    // Needed although the wait above looked for the same text: after a timeout main can be set
    // while the text never came, and this check then shows it.
    Check(WindowText(::GetDlgItem(main, 1010)) == L"扫 描 未 启 动 ！", L"status line: not started");
    Check(Enabled(main, 1002) && !Enabled(main, 1003), L"Scan enabled, Stop disabled");
    // The update check ran the updater with its command line, and exit
    // code 100 makes the About button blink: its caption turns into the
    // spaced one on the first tick.
    Check(WaitFor([&] { return !ReadSmallFile(updaterArgs).empty(); }, 30s), L"the updater was started");
    Check(ReadSmallFile(updaterArgs) == "qzupdate.exe A00000010 v1.8 Varnoq.exe",
          L"updater command line: " + fs::path(ReadSmallFile(updaterArgs)).wstring());
    Check(WaitFor([&] { return WindowText(::GetDlgItem(main, 1004)) == L"\u3000关\u3000于\u3000"; }, 10s),
          L"update available: the About button blinks (caption \"\u3000关\u3000于\u3000\")");
    // Ticks alternate between the caption and the five frames; a little
    // after a caption tick the frames are on the button.
    std::this_thread::sleep_for(750ms);
    if (!shots.empty()) Check(SaveScreen(shots / L"e2e-blink.bmp"), L"screenshot e2e-blink.bmp");
    Check(WindowText(::GetDlgItem(main, 1005)) == L"扫描状态：", L"status label");
    {
        // The block ends the list's life here, so the remote memory is released while the tool is
        // still running.
        RemoteList list(::GetDlgItem(main, 1001), p.pid);
        Check(list.usable(), L"result list readable");
        const wchar_t *headings[] = {L"\u3000 文\u3000件\u3000名\u3000", L"\u3000处 理 结 果\u3000",
                                     L"\u3000\u3000\u3000\u3000\u3000文\u3000\u3000\u3000\u3000\u3000件"
                                     L"\u3000\u3000\u3000\u3000\u3000路\u3000\u3000\u3000\u3000\u3000径"};
        const int widths[] = {105, 99, 349};
        for (int c = 0; c < 3; ++c) {
            Check(list.heading(c).value_or(L"<none>") == headings[c], L"column " + std::to_wstring(c) + L" heading");
            Check(list.width(c) == widths[c], L"column " + std::to_wstring(c) + L" width " +
                                                  std::to_wstring(list.width(c)));
        }
        Check(!list.heading(3).has_value(), L"three columns");
        Check(list.rows() == 0, L"no rows before a scan");
    }
    Check(::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()) &&
              ::PathFileExistsW(TempSignatureFile(L"sig.qzr").c_str()),
          L"signature files unpacked into the temporary folder");
    // The system-menu item 16 and the About button both open the About
    // dialog (menus belong to their process under Wine, so the item is
    // exercised by its command rather than read).
    for (const bool fromMenu : {true, false}) {
        const std::wstring how = fromMenu ? L" (system menu 16)" : L" (About button)";
        if (fromMenu) {
            ::PostMessageW(main, WM_SYSCOMMAND, 0x10, 0);
        } else {
            Click(main, 1004);
        }
        HWND about = nullptr;
        WaitFor([&] {
            for (HWND w : ProcessWindows(p.pid))
                if (w != main && ClassName(w) == L"#32770" && ::GetDlgItem(w, 1017) != nullptr) about = w;
            return about != nullptr;
        }, 30s);
        Check(about != nullptr, L"About dialog opens" + how);
        if (about == nullptr) continue;
        Check(WindowText(::GetDlgItem(about, 1005)) == L"Varnoq\n程序版本：V1.8", L"About: product and version");
        Check(WindowText(::GetDlgItem(about, 1014)) == L"技术支持信箱", L"About: support label");
        Check(!WindowText(::GetDlgItem(about, 1017)).empty() && !WindowText(::GetDlgItem(about, 1018)).empty(),
              L"About: both mailboxes filled in");
        Check(WindowText(::GetDlgItem(about, IDOK)) == L"确    定", L"About: OK caption");
        if (fromMenu && !shots.empty()) {
            std::this_thread::sleep_for(300ms);
            Check(SaveScreen(shots / L"e2e-about.bmp"), L"screenshot e2e-about.bmp");
        }
        Click(about, IDOK);
        Check(WaitFor([&] { return !::IsWindow(about); }, 30s), L"About dialog closes" + how);
    }
    Check(WindowText(::GetDlgItem(main, 1004)) == L"\u3000关\u3000于\u3000", L"after About: the caption stays spaced");

    // Scan, then Stop at once: the window thread waits for the worker while
    // it keeps serving the worker's window changes; no summary follows.
    Click(main, 1002);
    // Posted messages are taken in order, so Stop cannot overtake Scan although nothing waits in
    // between.
    Click(main, 1003);
    Check(WaitFor([&] { return WindowText(::GetDlgItem(main, 1010)) == L"扫 描 停 止 ！"; }, 30s),
          L"Stop: status line \"扫 描 停 止 ！\"");
    Check(WaitFor([&] { return Enabled(main, 1002) && !Enabled(main, 1003); }, 30s),
          L"Stop: Scan enabled, Stop disabled");
    // There is nothing to poll for when something must not happen, so a fixed pause gives a late
    // summary box or status text time to appear.
    std::this_thread::sleep_for(1500ms);
    Check(FindDialog(p.pid, L"注意") == nullptr, L"Stop: no summary box");
    Check(WindowText(::GetDlgItem(main, 1010)) == L"扫 描 停 止 ！", L"Stop: the stopped worker writes no status");

    // A second instance ends silently and leaves the first alone.
    const Process second = Start(tool, L"");
    const std::optional<DWORD> secondExit = second.handle ? WaitExit(second, 30000) : std::nullopt;
    Check(secondExit.has_value() && *secondExit == 0, L"a second instance ends at once");
    if (second.handle) ::CloseHandle(second.handle);
    Check(FindDialog(p.pid, L"Varnoq(v1.8)") == main, L"the first instance keeps its window");

    ::PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    const std::optional<DWORD> code = WaitExit(p, 60000);
    Check(code.has_value() && *code == 0, L"closed by the close box, exit status 0");
    if (!code) ::TerminateProcess(p.handle, 9);
    ::CloseHandle(p.handle);
    Check(!::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()) &&
              !::PathFileExistsW(TempSignatureFile(L"sig.qzr").c_str()),
          L"signature files deleted at close");
    return g_failures == 0 ? 0 : 1;
}

using InitialiseFn = int32_t (*)(const VarnoqChar16 *);
using ScanFn = int32_t (*)(const VarnoqChar16 *, ScanResult *, uint32_t);

// The k10 start scans without a click, so the files have to be on disk before the tool starts.
// What planted says is then held against the result list, the summary and, after the tool has
// closed, the disk and the engine.
int AutoScan(const fs::path &tool, const fs::path &engineDll, const fs::path &database, const fs::path &shots) {
    const std::vector<Planted> planted = PlantTestViruses();
    long expectedRows = 0;
    long recycled = 0;
    // Without packages this gives 6 rows, with them 8; 1 file is recycled either way.
    for (const Planted &t : planted) {
        if (!t.result.empty()) ++expectedRows;
        if (!t.stays) ++recycled;
    }
    const auto started = std::chrono::steady_clock::now();
    const Process p = Start(tool, L"k10");
    Check(p.handle != nullptr, L"Varnoq.exe k10 starts");
    if (p.handle == nullptr) return 1;

    HWND main = nullptr;
    WaitFor([&] { return (main = FindDialog(p.pid, L"Varnoq(v1.8)")) != nullptr; }, 60s);
    Check(main != nullptr, L"main window shown (no statement in the automatic start)");
    if (main == nullptr) {
        ::TerminateProcess(p.handle, 9);
        return 1;
    }
    HWND box = nullptr;
    WaitFor([&] {
        if (HWND hint = FindDialog(p.pid, L"提示")) Click(hint, IDOK);  // Office running: not expected here
        return (box = FindDialog(p.pid, L"注意")) != nullptr;
    }, 600s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Check(box != nullptr, L"summary box \"注意\" shown after " + std::to_wstring(seconds) + L" s");
    if (box == nullptr || main == nullptr) {
        ::TerminateProcess(p.handle, 9);
        return 1;
    }
    // In a system message box the text is a static control with the id 0xFFFF.
    const std::wstring summary = WindowText(::GetDlgItem(box, 0xFFFF));
    Print(L"summary: " + summary);
    Check(WindowText(::GetDlgItem(main, 1010)) == L"扫描结束！", L"status line: finished");
    Check(Enabled(main, 1002) && Enabled(main, 1003), L"summary shown: Scan enabled, Stop still enabled");

    std::map<std::wstring, std::wstring> rows;  // full path -> result
    {
        RemoteList list(::GetDlgItem(main, 1001), p.pid);
        const int n = list.rows();
        Print(L"result rows: " + std::to_wstring(n));
        for (int r = 0; r < n; ++r) {
            const std::wstring name = list.cell(r, 0), result = list.cell(r, 1), path = list.cell(r, 2);
            Print(L"  " + name + L" | " + result + L" | " + path);
            Check(fs::path(path).filename().wstring() == name, L"column 0 is the name of " + path);
            // Two rows with one path would fall together here, but the check on n counts the list
            // itself.
            rows[path] = result;
        }
        Check(n == expectedRows, L"one row per test virus (" + std::to_wstring(expectedRows) + L")");
    }
    for (const Planted &t : planted) {
        const auto it = rows.find(t.path.wstring());
        if (t.result.empty()) {
            Check(it == rows.end(), L"no row for " + t.path.wstring());
        } else {
            Check(it != rows.end() && it->second == t.result, L"row for " + t.path.wstring() + L": " + t.result);
        }
    }

    // Files the walk visited: those on C: to Y: now, and the ones it moved
    // to the recycle bin.
    const long visited = CountWalkedFiles() + recycled;
    // The sentence speaks of deleted viruses, but the second figure covers each file with a row,
    // the cleaned ones included.
    const std::wstring expected = L"完成！共扫描文件" + std::to_wstring(visited) + L"个，发现并删除" +
                                  std::to_wstring(expectedRows) + L"个病毒！";
    Check(summary == expected, L"summary reads " + expected);
    Check(::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()), L"signature files present during the scan");
    if (!shots.empty()) Check(SaveScreen(shots / L"e2e-summary.bmp"), L"screenshot e2e-summary.bmp");

    Click(box, IDOK);
    WaitFor([&] { return !Enabled(main, 1003); }, 30s);
    Check(!Enabled(main, 1003) && Enabled(main, 1002), L"box dismissed: Stop disabled, Scan enabled");
    Check(FindDialog(p.pid, L"注意") == nullptr, L"summary box gone");
    std::this_thread::sleep_for(500ms);  // let the window repaint for the screenshot
    if (!shots.empty()) Check(SaveScreen(shots / L"e2e-main.bmp"), L"screenshot e2e-main.bmp");

    ::PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    const std::optional<DWORD> code = WaitExit(p, 60000);
    Check(code.has_value() && *code == 0, L"closed, exit status 0");
    if (!code) ::TerminateProcess(p.handle, 9);
    ::CloseHandle(p.handle);
    Check(!::PathFileExistsW(TempSignatureFile(L"index.qzi").c_str()), L"signature files deleted at close");

    // The cleaned files stay, and the engine finds them clean now; the one
    // that could not be cleaned is gone from C:.
    HMODULE engine = ::LoadLibraryW(engineDll.c_str());
    Check(engine != nullptr, L"varnoq.dll loads");
    if (engine != nullptr) {
        // GetProcAddress returns a generic function pointer; the step through void * avoids a
        // compiler warning about casting between function types. A missing export gives null,
        // which is tested before each call.
        auto initialise = reinterpret_cast<InitialiseFn>(reinterpret_cast<void *>(::GetProcAddress(engine, "qz110122_0003")));
        auto scan = reinterpret_cast<ScanFn>(reinterpret_cast<void *>(::GetProcAddress(engine, "qz110122_0011")));
        // Kept in a variable so that the pointer from c_str() stays valid during the call. The
        // cast relies on wchar_t being 16 bits wide, as it is on Windows.
        const std::wstring folder = database.wstring();
        Check(initialise && scan && initialise(reinterpret_cast<const VarnoqChar16 *>(folder.c_str())) == ENGINE_OK,
              L"engine loaded from " + folder);
        for (const Planted &t : planted) {
            const bool exists = ::PathFileExistsW(t.path.c_str()) != FALSE;
            Check(exists == t.stays, t.path.wstring() + (t.stays ? L" is still there" : L" was moved away"));
            if (!exists || !scan) continue;
            ScanResult r{};
            const std::wstring wide = t.path.wstring();
            const int32_t status = scan(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0);
            // The document under .hidden is the counterproof: the engine must still detect it,
            // which shows that it knows the VBA marker and that a 0 for 报告.doc comes from the
            // cleaning. clean.doc and notes.txt must give 0 as they are.
            const bool expectDetected = t.path.wstring().find(L".hidden") != std::wstring::npos;
            Check(status == ENGINE_OK && r.detected == (expectDetected ? 1 : 0),
                  t.path.wstring() + (expectDetected ? L" still infected (not walked)" : L" is clean now"));
        }
        ::FreeLibrary(engine);
    }
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    // The screenshot folder is optional here; without it shots is empty and no screenshot is
    // taken. In the k10 case all four arguments are required. A wrong call returns 2, apart from
    // the 1 of a failed check.
    if (argc >= 3 && std::wstring(argv[1]) == L"startup") return Startup(argv[2], argc >= 4 ? argv[3] : L"");
    if (argc >= 6 && std::wstring(argv[1]) == L"k10") return AutoScan(argv[2], argv[3], argv[4], argv[5]);
    Print(L"usage: varnoq-e2e-driver startup TOOL [SHOT_DIR] | k10 TOOL ENGINE_DLL DATABASE_DIR SHOT_DIR");
    return 2;
}
