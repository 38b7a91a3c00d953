/*
 * Carries out the application logic's requests to the system with Win32 and C runtime calls:
 * start-up checks, files and folder listings, the recycle bin, processes, threads and embedded
 * resources. Text arrives and leaves as char16_t strings, and wideText and utf16Text convert it at
 * the border. Where a method returns an optional, a pointer or a bool, failure is reported through
 * that value. Objects that outlive a call own what they need: a listing holds its find handle, and
 * a started thread holds its routine.
 */
#include "app/ui/win32/win32_platform.h"

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/texts.h"
#include "app/trovel_logic.h"
#include "platform/platform.h"

namespace varnoq::app::win32 {

// Copies unit by unit, which is enough because wchar_t is a 16-bit UTF-16 unit on Windows.
// Surrogate pairs pass through unchanged and the length stays the same.
std::wstring wideText(std::u16string_view text) {
    std::wstring out(text.size(), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
    return out;
}

std::u16string utf16Text(std::wstring_view text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char16_t>(text[i]);
    return out;
}

namespace {

// One FindFirstFileW listing of folder + "\*.*"; the first entry is the one
// FindFirstFileW itself delivers.
class Win32Listing final : public FolderListing {
public:
    Win32Listing(HANDLE find, const WIN32_FIND_DATAW &first) : find_(find), data_(first), pending_(true) {}
    ~Win32Listing() override { ::FindClose(find_); }
    Win32Listing(const Win32Listing &) = delete;
    Win32Listing &operator=(const Win32Listing &) = delete;

    // FindFirstFileW has already filled data_, so the first call hands that entry out and later
    // calls advance before reading. A subfolder holding a.txt typically gives ".", "..", "a.txt"
    // and then false: the two dot entries are not filtered here. False also covers a read error,
    // not just the end of the folder.
    bool next(FolderEntry &entry) override {
        if (!pending_) {
            if (!::FindNextFileW(find_, &data_)) return false;
        }
        pending_ = false;
        entry.name = NativePath(std::wstring(data_.cFileName));
        entry.kind = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
        return true;
    }

private:
    // Owned and closed by the destructor, hence no copying. openListing builds the object only
    // after checking that the handle is valid.
    HANDLE find_;
    WIN32_FIND_DATAW data_;
    bool pending_;
};

// CreateThread passes a single pointer to the new thread, so the routine travels in this heap
// object.
struct ThreadStart {
    std::function<void()> routine;
};

DWORD WINAPI runDetached(LPVOID parameter) {
    // Takes ownership first, so the object is freed once the routine returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(parameter));
    start->routine();
    return 0;
}

}  // namespace

std::vector<std::u16string> Win32Platform::commandLineArguments() {
    std::vector<std::u16string> out;
    int count = 0;
    LPWSTR *arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) return out;
    // Element 0 is the program name as typed; the real arguments start at 1.
    for (int i = 0; i < count; ++i) out.push_back(utf16Text(arguments[i]));
    ::LocalFree(arguments);
    return out;
}

InstanceGuard Win32Platform::acquireInstanceGuard(std::u16string_view name) {
    // Created owned and never released or closed: the name stays taken until
    // the process ends. No "Global\" prefix, so it is per logon session.
    const std::wstring mutexName = wideText(name);
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, mutexName.c_str());
    if (mutex == nullptr) {
        // Access denied means the name exists but belongs to a mutex this account may not open, so
        // it counts as a running instance.
        return ::GetLastError() == ERROR_ACCESS_DENIED ? InstanceGuard::AlreadyRunning : InstanceGuard::Unavailable;
    }
    // For an existing name CreateMutexW still returns a valid handle; only the last error tells
    // the cases apart, so no other call may come between.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return InstanceGuard::AlreadyRunning;
    return InstanceGuard::Acquired;
}

void Win32Platform::setChineseLocale() { std::setlocale(LC_ALL, "CHS"); }

void Win32Platform::showMessage(std::u16string_view caption, std::u16string_view text) {
    ::MessageBoxW(nullptr, wideText(text).c_str(), wideText(caption).c_str(), MB_OK | MB_ICONWARNING);
}

void Win32Platform::exitProcess(int status) {
    // exit, not ExitProcess: the engine's exit action (unload) still runs.
    std::exit(status);
}

void Win32Platform::sleepMilliseconds(uint32_t milliseconds) { ::Sleep(milliseconds); }

void Win32Platform::startDetachedThread(std::function<void()> routine) {
    auto start = std::make_unique<ThreadStart>();
    start->routine = std::move(routine);
    // If this fails, start still owns the object and frees it, and the routine never runs. If it
    // succeeds, the thread may finish and free the object before release() is reached; release()
    // only forgets the pointer and does not touch the object.
    HANDLE thread = ::CreateThread(nullptr, 0, runDetached, start.get(), 0, nullptr);
    if (thread == nullptr) return;
    start.release();  // the thread owns it now
    ::CloseHandle(thread);
}

std::optional<std::vector<uint8_t>> Win32Platform::signatureResource(SignatureFile which) {
    const wchar_t *name = which == SignatureFile::Index ? L"IDR_EXZIP" : L"IDR_EXZIP1";
    const wchar_t *type = which == SignatureFile::Index ? L"ExZip" : L"ExZip1";
    HRSRC found = ::FindResourceW(nullptr, name, type);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    if (loaded == nullptr) return std::nullopt;
    const DWORD size = ::SizeofResource(nullptr, found);
    if (size == 0) return std::nullopt;
    const auto *bytes = static_cast<const uint8_t *>(::LockResource(loaded));
    if (bytes == nullptr) return std::nullopt;
    // A copy the caller may keep or change. The resource bytes belong to the loaded module and
    // need no release.
    return std::vector<uint8_t>(bytes, bytes + size);
}

std::optional<NativePath> Win32Platform::temporaryFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, buffer);
    // On success n is the length without the terminator; when the buffer is too small it is the
    // size needed, so a large n means the buffer holds no usable path.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    // The path ends with a backslash; the logic appends "\index.qzi", so the
    // file name follows a doubled separator, which the file system accepts.
    return NativePath(std::wstring(buffer, n));
}

bool Win32Platform::writeWholeFile(const NativePath &path, const uint8_t *bytes, std::size_t count) {
    FILE *file = ::_wfopen(path.c_str(), L"wb");
    if (file == nullptr) return false;
    // Zero bytes skip fwrite, so bytes may be null then; the result is an empty file and true.
    const std::size_t written = count == 0 ? 0 : std::fwrite(bytes, 1, count, file);
    // fclose writes out what is still buffered, so a full disk may show up only here.
    const bool closed = std::fclose(file) == 0;
    return written == count && closed;
}

// True for a folder as well as for a file.
bool Win32Platform::fileExists(const NativePath &path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

bool Win32Platform::removeFile(const NativePath &path) { return ::DeleteFileW(path.c_str()) != FALSE; }

std::vector<NativePath> Win32Platform::scanRoots() { return driveLetterRoots(); }

std::unique_ptr<FolderListing> Win32Platform::openListing(const NativePath &folder) {
    // For the folder C:\a this gives C:\a\*.*, which also matches names without a dot.
    const std::wstring pattern = folder.native() + L"\\*.*";
    WIN32_FIND_DATAW data{};
    // A drive without a medium fails here quietly: the process runs with
    // SEM_FAILCRITICALERRORS, so no "insert a disk" box appears.
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32Listing>(find, data);
}

std::u16string Win32Platform::displayText(const NativePath &path) { return platform::toUtf16(path); }

bool Win32Platform::moveToTrash(const NativePath &path) {
    // The source list is double-null terminated.
    std::wstring from = path.native();
    from.push_back(L'\0');
    from.push_back(L'\0');
    SHFILEOPSTRUCTW operation{};
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.pTo = nullptr;
    // FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI: to the
    // recycle bin, without any question or message.
    operation.fFlags = static_cast<FILEOP_FLAGS>(FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI);
    // 0x0040 + 0x0010 + 0x0004 + 0x0400 = 0x0454.
    static_assert((FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI) == 0x0454);
    // A zero return alone is not enough: an operation cut short is reported in the structure.
    return ::SHFileOperationW(&operation) == 0 && !operation.fAnyOperationsAborted;
}

bool Win32Platform::enableDebugPrivilege() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid)) {
        ::CloseHandle(token);
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The call's own result: it also succeeds (ERROR_NOT_ALL_ASSIGNED) for
    // an account without the privilege, and the check goes on.
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr)) {
        ::CloseHandle(token);
        return false;
    }
    // The token stays open, the privilege enabled, for the process's life.
    return true;
}

std::optional<std::vector<std::u16string>> Win32Platform::runningProgramNames() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot, &entry)) {
        ::CloseHandle(snapshot);
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    // The first entry is already loaded, so it is handled before Process32NextW is asked for
    // another.
    do {
        // Guarantees a terminator, so that the view's length search stays inside the array.
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        std::wstring_view name(entry.szExeFile);
        // The name only, in case a system reports a folder with it.
        const std::size_t cut = name.find_last_of(L"\\/");
        // For C:\a\b.exe the last separator is at 4, so five characters go and b.exe remains.
        if (cut != std::wstring_view::npos) name.remove_prefix(cut + 1);
        names.push_back(utf16Text(name));
        entry.dwSize = sizeof entry;
    } while (::Process32NextW(snapshot, &entry));
    ::CloseHandle(snapshot);
    return names;
}

std::optional<NativePath> Win32Platform::executablePath() {
    NativePath path = platform::executablePath();
    if (path.empty()) return std::nullopt;
    return path;
}

std::u16string Win32Platform::updaterFileName() { return u"qzupdate.exe"; }

// Blocks the calling thread until the program ends, with no time limit. An empty result means it
// could not be started or its exit code could not be read.
std::optional<int> Win32Platform::runAndWait(const NativePath &program, const std::u16string &commandLine) {
    // CreateProcessW may write into the command line buffer.
    std::wstring line = wideText(commandLine);
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return std::nullopt;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL haveCode = ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (!haveCode) return std::nullopt;
    // The unsigned code is reinterpreted as signed: 0xFFFFFFFF comes back as -1.
    return static_cast<int>(code);
}

// Leaves the choice of program to the shell's association for the address, and does not wait for
// that program to end.
void Win32Platform::openUrl(const std::u16string &address) {
    const std::wstring url = wideText(address);
    ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOW);
}

}  // namespace varnoq::app::win32
