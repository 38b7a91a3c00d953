// The Windows platform services of the desktop tool: mutex "NoRepeat", the
// resources "ExZip" / "ExZip1", GetTempPathW, the FindFirstFileW walk of
// C: to Y:, SHFileOperationW, the toolhelp snapshot, CreateProcessW and
// ShellExecuteW.
#pragma once

#include "app/platform_services.h"

namespace varnoq::app::win32 {

class Win32Platform final : public PlatformServices {
public:
    Win32Platform() = default;
    Win32Platform(const Win32Platform &) = delete;
    Win32Platform &operator=(const Win32Platform &) = delete;

    std::vector<std::u16string> commandLineArguments() override;
    InstanceGuard acquireInstanceGuard(std::u16string_view name) override;
    void setChineseLocale() override;
    void exitProcess(int status) override;
    void sleepMilliseconds(uint32_t milliseconds) override;
    void startDetachedThread(std::function<void()> routine) override;

    std::optional<std::vector<uint8_t>> signatureResource(SignatureFile which) override;
    std::optional<NativePath> temporaryFolder() override;
    bool writeWholeFile(const NativePath &path, const uint8_t *bytes, std::size_t count) override;
    bool fileExists(const NativePath &path) override;
    bool removeFile(const NativePath &path) override;

    std::vector<NativePath> scanRoots() override;
    std::unique_ptr<FolderListing> openListing(const NativePath &folder) override;
    std::u16string displayText(const NativePath &path) override;
    bool moveToTrash(const NativePath &path) override;

    bool enableDebugPrivilege() override;
    std::optional<std::vector<std::u16string>> runningProgramNames() override;

    std::optional<NativePath> executablePath() override;
    std::u16string updaterFileName() override;
    std::optional<int> runAndWait(const NativePath &program, const std::u16string &commandLine) override;
    void openUrl(const std::u16string &address) override;
    void showMessage(std::u16string_view caption, std::u16string_view text) override;
};

// Text helpers for the Win32 calls: wchar_t and char16_t are both UTF-16
// units on Windows.
std::wstring wideText(std::u16string_view text);
std::u16string utf16Text(std::wstring_view text);

}  // namespace varnoq::app::win32
