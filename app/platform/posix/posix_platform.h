// The Linux platform services of the desktop tool that need no toolkit:
// instance lock, private temporary folder, scan roots from mountinfo, the
// walk's listings, the /proc process names, the updater by posix_spawn.
// The trash and web addresses need Qt and are left to a subclass
// (app/ui/qt/qt_platform.h).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform_services.h"

namespace varnoq::app::posix {

// Everything the tests inject; each unset field takes the machine's own.
struct PosixPlatformOptions {
    std::vector<std::u16string> arguments;
    // Default: $XDG_RUNTIME_DIR (used only when it is a private folder).
    std::optional<NativePath> runtimeFolder;
    // The folder of the instance lock, a fixed path only the user can
    // write. Default: $XDG_STATE_HOME/varnoq when that is absolute, else
    // $HOME/.local/state/varnoq.
    std::optional<NativePath> stateFolder;
    // Where the per-user fallback folder "varnoq-UID" is made.
    // Default: $TMPDIR when absolute, else /tmp.
    std::optional<NativePath> temporaryBase;
    NativePath procRoot = "/proc";
    NativePath mountInfo = "/proc/self/mountinfo";
    // Replaces the mounted file systems as scan roots.
    std::optional<std::vector<NativePath>> roots;
    // Default: /proc/self/exe.
    std::optional<NativePath> executable;
    // Default: the images linked into the executable.
    std::function<std::optional<std::vector<uint8_t>>(SignatureFile)> resources;
};

// One line of /proc/self/mountinfo.
struct MountEntry {
    NativePath mountPoint;
    std::string fsType;
};
// Lines that cannot be read are left out; \ooo escapes are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// Local, non-pseudo file systems, each mount point once, sorted.
std::vector<NativePath> selectScanRoots(const std::vector<MountEntry> &mounts);
// True for a real folder (not a link) owned by this user that nobody else
// may enter.
bool isPrivateFolder(const NativePath &path);
// Creates the folder (mode 0700) if missing and checks it with
// isPrivateFolder, tightening the mode of a folder the user owns.
std::optional<NativePath> ensurePrivateFolder(const NativePath &path);
// The command line split at blanks, as the Windows runtime splits an
// unquoted command line.
std::vector<std::string> splitCommandLine(std::u16string_view commandLine);

// The signature images linked into the executable (descrambling is the
// logic's): nullopt when this build carries none.
std::optional<std::vector<uint8_t>> embeddedSignatureResource(SignatureFile which);

class PosixPlatform : public PlatformServices {
public:
    explicit PosixPlatform(PosixPlatformOptions options = {});
    ~PosixPlatform() override;
    PosixPlatform(const PosixPlatform &) = delete;
    PosixPlatform &operator=(const PosixPlatform &) = delete;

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

    bool enableDebugPrivilege() override;
    std::optional<std::vector<std::u16string>> runningProgramNames() override;

    std::optional<NativePath> executablePath() override;
    std::u16string updaterFileName() override;
    std::optional<int> runAndWait(const NativePath &program, const std::u16string &commandLine) override;

    // The per-user runtime folder when it is usable, else nullopt.
    std::optional<NativePath> runtimeFolder() const;
    // The lock's folder, made if missing; nullopt when it is not a private
    // folder of this user (or there is no home to put it in).
    std::optional<NativePath> lockFolder() const;

private:
    // The folder under a name of its own: the runtime folder's "varnoq",
    // else "varnoq-UID" in the temporary base; nullopt when that name is
    // not a private folder of this user.
    std::optional<NativePath> namedTemporaryFolder() const;
    NativePath temporaryBase() const;

    PosixPlatformOptions options_;
    int lockFd_ = -1;
    // Made with mkdtemp when the named folder is taken; removed (if empty)
    // when the tool ends.
    std::optional<NativePath> uniqueTemporary_;
    // Every mount point: a folder that is one is walked as its own root
    // (or not at all), never from its parent.
    std::set<NativePath::string_type> mountPoints_;
};

}  // namespace varnoq::app::posix
