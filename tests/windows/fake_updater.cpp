// A stand-in for the updater "qzupdate.exe" in the end-to-end run: records
// the command line it was given in %TEMP%\varnoq-updater-args.txt (UTF-8)
// and ends with exit code 100, "an update is available".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int wmain() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return 3;
    const std::wstring file = std::wstring(temp, n) + L"varnoq-updater-args.txt";
    const wchar_t *line = ::GetCommandLineW();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
    FILE *out = ::_wfopen(file.c_str(), L"wb");
    if (out == nullptr) return 3;
    std::fwrite(utf8.data(), 1, std::strlen(utf8.c_str()), out);
    std::fclose(out);
    return 100;
}
