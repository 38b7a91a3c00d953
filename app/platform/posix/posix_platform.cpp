#include "app/platform/posix/posix_platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

extern char **environ;

namespace varnoq::app::posix {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr std::size_t kMaxProcFileBytes = 4096;

// File systems that hold no user documents, or that are not on this machine.
bool isPseudoOrRemote(std::string_view type) {
    static constexpr std::string_view kLeftOut[] = {
        "proc",     "sysfs",      "devtmpfs",  "devpts",      "cgroup",    "cgroup2",     "securityfs",
        "debugfs",  "tracefs",    "pstore",    "bpf",         "configfs",  "fusectl",     "mqueue",
        "hugetlbfs", "autofs",    "binfmt_misc", "efivarfs",  "rpc_pipefs", "nsfs",       "selinuxfs",
        "nfs",      "nfs4",       "cifs",      "smb3",        "smbfs",     "ncpfs",       "afs",
        "ceph",     "glusterfs",  "9p",        "fuse.sshfs",  "fuse.rclone", "fuse.gvfsd-fuse",
        "fuse.portal", "fuse.lxcfs", "davfs",
    };
    return std::find(std::begin(kLeftOut), std::end(kLeftOut), type) != std::end(kLeftOut);
}

// Mounts under /proc, /sys and /dev are the system's own, whatever their type
// (a tmpfs under /sys/fs/cgroup, /dev/shm).
bool isSystemArea(const std::string &mountPoint) {
    for (std::string_view area : {"/proc", "/sys", "/dev"}) {
        if (mountPoint.compare(0, area.size(), area) == 0 &&
            (mountPoint.size() == area.size() || mountPoint[area.size()] == '/'))
            return true;
    }
    return false;
}

std::string decodeOctalEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Reads at most limit bytes of a small file (a /proc entry); nullopt when
// it cannot be opened.
std::optional<std::string> readSmallFile(const NativePath &path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[512];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool allDigits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

class PosixListing final : public FolderListing {
public:
    PosixListing(DIR *dir, dev_t device, NativePath folder, const std::set<NativePath::string_type> &mountPoints)
        : dir_(dir), device_(device), folder_(std::move(folder)), mountPoints_(mountPoints) {}
    ~PosixListing() override { ::closedir(dir_); }
    PosixListing(const PosixListing &) = delete;
    PosixListing &operator=(const PosixListing &) = delete;

    bool next(FolderEntry &entry) override {
        errno = 0;
        const dirent *d = ::readdir(dir_);
        if (d == nullptr) return false;
        entry.name = NativePath(d->d_name);
        entry.kind = kindOf(*d);
        return true;
    }

private:
    EntryKind kindOf(const dirent &d) const {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone meanwhile: the type the listing reported is all there is.
            if (d.d_type == DT_DIR) return EntryKind::Folder;
            if (d.d_type == DT_LNK) return EntryKind::Skipped;
            return EntryKind::File;
        }
        // Links are never followed: a link could lead out of the scanned
        // roots or back into them.
        if (S_ISLNK(st.st_mode)) return EntryKind::Skipped;
        if (!S_ISDIR(st.st_mode)) return EntryKind::File;
        // A folder on another device, or one that is any mount point
        // (a bind mount shares the device), is not this root's to walk.
        if (st.st_dev != device_) return EntryKind::Skipped;
        if (!mountPoints_.empty() && std::string_view(d.d_name) != "." && std::string_view(d.d_name) != "..") {
            NativePath::string_type full = folder_.native();
            if (full.empty() || full.back() != '/') full.push_back('/');
            full += d.d_name;
            if (mountPoints_.count(full) != 0) return EntryKind::Skipped;
        }
        return EntryKind::Folder;
    }

    DIR *dir_;
    dev_t device_;
    NativePath folder_;
    const std::set<NativePath::string_type> &mountPoints_;
};

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::vector<std::string_view> f = splitFields(text.substr(pos, end - pos));
        pos = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (f.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 1 >= f.size()) continue;
        mounts.push_back(MountEntry{NativePath(decodeOctalEscapes(f[4])), std::string(f[dash + 1])});
    }
    return mounts;
}

std::vector<NativePath> selectScanRoots(const std::vector<MountEntry> &mounts) {
    std::set<std::string> chosen;
    for (const MountEntry &m : mounts) {
        const std::string &point = m.mountPoint.native();
        if (point.empty() || point.front() != '/') continue;
        if (isPseudoOrRemote(m.fsType) || isSystemArea(point)) continue;
        chosen.insert(point);
    }
    return std::vector<NativePath>(chosen.begin(), chosen.end());
}

bool isPrivateFolder(const NativePath &path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<NativePath> ensurePrivateFolder(const NativePath &path) {
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Someone else's folder, or a link planted in a shared place, is never
    // used: the signature files written there could be swapped or read.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), kPrivateMode) != 0) return std::nullopt;
    if (!isPrivateFolder(path)) return std::nullopt;
    return path;
}

std::vector<std::string> splitCommandLine(std::u16string_view commandLine) {
    std::vector<std::string> words;
    std::u16string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(varnoq::platform::fromUtf16(word).native());
        word.clear();
    };
    for (char16_t c : commandLine) {
        if (c == u' ' || c == u'\t') {
            flush();
        } else {
            word.push_back(c);
        }
    }
    flush();
    return words;
}

PosixPlatform::PosixPlatform(PosixPlatformOptions options) : options_(std::move(options)) {}

PosixPlatform::~PosixPlatform() {
    if (lockFd_ >= 0) ::close(lockFd_);
    if (uniqueTemporary_) ::rmdir(uniqueTemporary_->c_str());
}

std::vector<std::u16string> PosixPlatform::commandLineArguments() { return options_.arguments; }

std::optional<NativePath> PosixPlatform::runtimeFolder() const {
    NativePath folder;
    if (options_.runtimeFolder) {
        folder = *options_.runtimeFolder;
    } else if (const char *env = std::getenv("XDG_RUNTIME_DIR")) {
        folder = env;
    }
    if (folder.empty() || !folder.is_absolute() || !isPrivateFolder(folder)) return std::nullopt;
    return folder;
}

std::optional<NativePath> PosixPlatform::lockFolder() const {
    NativePath folder;
    if (options_.stateFolder) {
        folder = *options_.stateFolder;
    } else if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        folder = NativePath(state) / "varnoq";
    } else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folder = NativePath(home) / ".local" / "state" / "varnoq";
    }
    if (folder.empty() || !folder.is_absolute()) return std::nullopt;
    // The folders above it, where missing (~/.local/state on a new account).
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    return ensurePrivateFolder(folder);
}

InstanceGuard PosixPlatform::acquireInstanceGuard(std::u16string_view name) {
    if (lockFd_ >= 0) return InstanceGuard::Acquired;
    // One fixed path per user, in a folder nobody else can write: a folder
    // that depends on the environment (XDG_RUNTIME_DIR set or not) or that
    // another user can plant (/tmp) would let two instances run.
    std::optional<NativePath> folder = lockFolder();
    if (!folder) return InstanceGuard::Unavailable;
    std::u16string fileName(name);
    fileName += u".lock";
    const NativePath lockPath = *folder / varnoq::platform::fromUtf16(fileName);
    // Close-on-exec: the updater must not inherit (and so keep) the lock.
    int fd;
    do {
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InstanceGuard::Unavailable;
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? InstanceGuard::AlreadyRunning : InstanceGuard::Unavailable;
    }
    // Held until the process ends; the kernel releases it then.
    lockFd_ = fd;
    return InstanceGuard::Acquired;
}

void PosixPlatform::setChineseLocale() {
    // The Windows tool runs under "CHS" (code page 936); GBK is its POSIX
    // name. Machines without that locale keep the one they have.
    for (const char *name : {"zh_CN.GBK", "zh_CN.gbk", "zh_CN.GB18030"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) return;
    }
}

void PosixPlatform::exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void PosixPlatform::sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void PosixPlatform::startDetachedThread(std::function<void()> routine) { std::thread(std::move(routine)).detach(); }

std::optional<std::vector<uint8_t>> PosixPlatform::signatureResource(SignatureFile which) {
    if (options_.resources) return options_.resources(which);
    return embeddedSignatureResource(which);
}

NativePath PosixPlatform::temporaryBase() const {
    if (options_.temporaryBase) return *options_.temporaryBase;
    if (const char *env = std::getenv("TMPDIR"); env != nullptr && env[0] == '/') return env;
    return "/tmp";
}

std::optional<NativePath> PosixPlatform::namedTemporaryFolder() const {
    if (std::optional<NativePath> runtime = runtimeFolder()) return ensurePrivateFolder(*runtime / "varnoq");
    return ensurePrivateFolder(temporaryBase() / ("varnoq-" + std::to_string(::geteuid())));
}

std::optional<NativePath> PosixPlatform::temporaryFolder() {
    if (std::optional<NativePath> named = namedTemporaryFolder()) return named;
    // Anyone may make "/tmp/varnoq-UID" first (a link, a file, a folder of
    // theirs); the tool then takes a fresh folder rather than starting
    // without signatures.
    if (uniqueTemporary_ && isPrivateFolder(*uniqueTemporary_)) return uniqueTemporary_;
    std::string pattern = (temporaryBase() / ("varnoq-" + std::to_string(::geteuid()) + "-XXXXXX")).native();
    if (pattern.front() != '/' || ::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    uniqueTemporary_ = NativePath(pattern);
    if (!isPrivateFolder(*uniqueTemporary_)) return std::nullopt;
    return uniqueTemporary_;
}

bool PosixPlatform::writeWholeFile(const NativePath &path, const uint8_t *bytes, std::size_t count) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

bool PosixPlatform::fileExists(const NativePath &path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool PosixPlatform::removeFile(const NativePath &path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

std::vector<NativePath> PosixPlatform::scanRoots() {
    if (options_.roots) return *options_.roots;
    const std::optional<std::string> text = readSmallFile(options_.mountInfo, 16u << 20);
    if (!text) return {};
    const std::vector<MountEntry> mounts = parseMountInfo(*text);
    mountPoints_.clear();
    for (const MountEntry &m : mounts) mountPoints_.insert(m.mountPoint.native());
    return selectScanRoots(mounts);
}

std::unique_ptr<FolderListing> PosixPlatform::openListing(const NativePath &folder) {
    if (folder.empty()) return nullptr;
    // O_NOFOLLOW: the folder itself must not have become a link since it
    // was listed in its parent.
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixListing>(dir, st.st_dev, folder, mountPoints_);
}

std::u16string PosixPlatform::displayText(const NativePath &path) { return varnoq::platform::toUtf16(path); }

bool PosixPlatform::enableDebugPrivilege() {
    // Reading another process's /proc/PID/comm and cmdline needs no
    // privilege.
    return true;
}

std::optional<std::vector<std::u16string>> PosixPlatform::runningProgramNames() {
    DIR *dir = ::opendir(options_.procRoot.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::u16string> names;
    while (const dirent *d = ::readdir(dir)) {
        if (!allDigits(d->d_name)) continue;
        const NativePath process = options_.procRoot / d->d_name;
        // comm: the kernel's name of the program (at most 15 bytes).
        if (std::optional<std::string> comm = readSmallFile(process / "comm", 64)) {
            while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
            if (!comm->empty()) names.push_back(varnoq::platform::toUtf16(NativePath(*comm)));
        }
        // The first argument's base name: a Windows program under Wine shows
        // up as "C:\...\WINWORD.EXE" there, not in comm.
        if (std::optional<std::string> cmdline = readSmallFile(process / "cmdline", kMaxProcFileBytes)) {
            std::string first = cmdline->substr(0, cmdline->find('\0'));
            const std::size_t slash = first.find_last_of("/\\");
            if (slash != std::string::npos) first.erase(0, slash + 1);
            if (!first.empty()) names.push_back(varnoq::platform::toUtf16(NativePath(first)));
        }
    }
    ::closedir(dir);
    return names;
}

std::optional<NativePath> PosixPlatform::executablePath() {
    if (options_.executable) return *options_.executable;
    NativePath p = varnoq::platform::executablePath();
    if (p.empty()) return std::nullopt;
    return p;
}

std::u16string PosixPlatform::updaterFileName() { return u"qzupdate"; }

std::optional<int> PosixPlatform::runAndWait(const NativePath &program, const std::u16string &commandLine) {
    std::vector<std::string> words = splitCommandLine(commandLine);
    if (words.empty()) return std::nullopt;
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No file actions: every descriptor of ours is close-on-exec.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Ended by a signal: a code that means nothing to the tool.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

}  // namespace varnoq::app::posix
