// POSIX descriptors with the plain read/write/lseek semantics the byte
// source relies on (each transfer at the descriptor's own position).
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/platform.h"

namespace varnoq::platform {

namespace {
constexpr int kCloexec = O_CLOEXEC;
thread_local CallCounts tCounts;

FileState stateOf(const struct stat &st);

int openChecked(const NativePath &path, bool followLinks, struct stat &st) {
    if (path.empty()) return -1;
    // A caller of the exports may name a link and have it followed, like any
    // reader; the walkers, which never follow links, ask for O_NOFOLLOW so
    // that a name swapped for a link after the listing is not followed out
    // of the scanned roots.
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    int fd;
    do {
        ++tCounts.opens;
        fd = ::open(path.c_str(), O_RDONLY | kCloexec | O_NOCTTY | O_NONBLOCK | noFollow);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Only regular files are documents; a FIFO or device could block or
    // never end.
    ++tCounts.stats;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ++tCounts.closes;
        ::close(fd);
        return -1;
    }
    // O_NONBLOCK stays set: it has no effect on reads of regular files
    // (open(2)), and clearing it would cost two more calls per file.
    return fd;
}
}  // namespace

CallCounts &callCounts() { return tCounts; }

int openReadOnly(const NativePath &path, bool followLinks) {
    struct stat st {};
    return openChecked(path, followLinks, st);
}

int openReadOnly(const NativePath &path, bool followLinks, FileState &state) {
    struct stat st {};
    const int fd = openChecked(path, followLinks, st);
    if (fd >= 0) state = stateOf(st);
    return fd;
}

int openWithMode(const NativePath &path, OpenMode mode) {
    if (path.empty()) return -1;
    int flags;
    switch (mode) {
    case OpenMode::CreateWrite: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::ReadWrite: flags = O_RDWR; break;
    case OpenMode::Append: flags = O_WRONLY | O_APPEND; break;
    default: flags = O_RDONLY; break;
    }
    int fd;
    do {
        ++tCounts.opens;
        fd = ::open(path.c_str(), flags | kCloexec | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

int64_t seek(int fd, int64_t offset, SeekFrom origin) {
    if (fd < 0) return -1;
    int whence = origin == SeekFrom::Current ? SEEK_CUR : origin == SeekFrom::End ? SEEK_END : SEEK_SET;
    ++tCounts.seeks;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t read(int fd, void *dest, uint32_t count) {
    if (fd < 0 || dest == nullptr) return -1;
    ssize_t r;
    do {
        ++tCounts.reads;
        r = ::read(fd, dest, count);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t write(int fd, const void *src, uint32_t count) {
    if (fd < 0 || src == nullptr) return -1;
    ssize_t r;
    do {
        ++tCounts.writes;
        r = ::write(fd, src, count);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t readAt(int fd, void *dest, uint32_t count, int64_t offset) {
    if (fd < 0 || dest == nullptr || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t r;
    do {
        ++tCounts.reads;
        r = ::pread(fd, dest, count, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t writeAt(int fd, const void *src, uint32_t count, int64_t offset) {
    if (fd < 0 || src == nullptr || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t r;
    do {
        ++tCounts.writes;
        r = ::pwrite(fd, src, count, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int close(int fd) {
    if (fd < 0) return -1;
    // POSIX leaves the descriptor state unspecified after EINTR; Linux has
    // always released it, so no retry.
    ++tCounts.closes;
    return ::close(fd) == 0 ? 0 : -1;
}

bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isWritable(const NativePath &path) {
    // The owner's write bit stands for the absent read-only attribute:
    // root passes access() on any file, but a file its owner marked
    // read-only should still be treated as read-only.
    struct stat st {};
    return !path.empty() && ::access(path.c_str(), W_OK) == 0 && ::stat(path.c_str(), &st) == 0 &&
           (st.st_mode & S_IWUSR) != 0;
}

void clearReadOnly(const NativePath &path) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

namespace {

int64_t nanoseconds(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileState stateOf(const struct stat &st) {
    FileState s;
    s.volume = static_cast<uint64_t>(st.st_dev);
    s.file = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.modified = nanoseconds(st.st_mtim);
    s.changed = nanoseconds(st.st_ctim);
    s.mode = static_cast<uint32_t>(st.st_mode & 07777);
    return s;
}

}  // namespace

bool sameState(const FileState &a, const FileState &b) {
    return a.volume == b.volume && a.file == b.file && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed;
}

bool fileState(int fd, FileState &out) {
    struct stat st {};
    if (fd < 0) return false;
    ++tCounts.stats;
    if (::fstat(fd, &st) != 0) return false;
    out = stateOf(st);
    return true;
}

std::optional<FileState> pathState(const NativePath &path, bool followLinks) {
    struct stat st {};
    if (path.empty() || (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::nullopt;
    return stateOf(st);
}

int openForCleaning(const NativePath &path, bool followLinks) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | kCloexec | O_NOCTTY | O_NONBLOCK | noFollow);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

bool lockForCleaning(int fd) {
    // An open-file-description lock, not a classic record lock: those belong
    // to the process and go away when any of its descriptors of the file is
    // closed (the scan's own descriptor is closed after this one opens).
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool isReadOnly(const FileState &state) { return (state.mode & S_IWUSR) == 0; }

bool setReadOnly(int fd, const FileState &original, bool readOnly) {
    const mode_t bits = static_cast<mode_t>(original.mode);
    const mode_t mode = readOnly ? (bits & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
                                 : (bits | S_IRUSR | S_IWUSR);
    return fd >= 0 && ::fchmod(fd, mode) == 0;
}

bool restoreMode(int fd, const FileState &original) {
    return fd >= 0 && ::fchmod(fd, static_cast<mode_t>(original.mode)) == 0;
}

int flush(int fd) {
    if (fd < 0) return -1;
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

std::string lastErrorText() {
    const int code = errno;
    return code != 0 ? std::generic_category().message(code) : std::string("unknown error");
}

std::optional<FolderIdentity> folderIdentity(const NativePath &path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FolderListing listFolder(const NativePath &folder) {
    FolderListing out;
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | kCloexec | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        out.openError = std::error_code(errno, std::generic_category());
        if (fd >= 0) ::close(fd);
        return out;
    }
    // The identity of what was opened, not of what the name leads to now.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        out.identity = FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    for (;;) {
        errno = 0;
        const struct dirent *e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) out.listError = std::error_code(errno, std::generic_category());
            break;
        }
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        ListedType type = ListedType::Unknown;
        switch (e->d_type) {
        case DT_REG: type = ListedType::Regular; break;
        case DT_DIR: type = ListedType::Directory; break;
        case DT_LNK: type = ListedType::Symlink; break;
        case DT_UNKNOWN: break;
        default: type = ListedType::Other; break;
        }
        out.entries.push_back({name, type});
    }
    ::closedir(dir);
    return out;
}

std::optional<PathEntry> examinePath(const NativePath &path, std::error_code &error) {
    error.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // As std::filesystem::symlink_status: a missing name, or a missing
        // folder on the way to it, is no error but nothing there.
        if (errno != ENOENT && errno != ENOTDIR) error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    PathEntry entry;
    entry.type = S_ISREG(st.st_mode)   ? ListedType::Regular
                 : S_ISDIR(st.st_mode) ? ListedType::Directory
                 : S_ISLNK(st.st_mode) ? ListedType::Symlink
                                       : ListedType::Other;
    if (entry.type == ListedType::Regular) entry.size = static_cast<uint64_t>(st.st_size);
    return entry;
}

NativePath executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? NativePath{} : p;
}

std::optional<FileStamp> fileStamp(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.volume = static_cast<uint64_t>(st.st_dev);
    stamp.index = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
    stamp.permissions = static_cast<uint32_t>(st.st_mode & 07777);
    stamp.owner = static_cast<uint32_t>(st.st_uid);
    stamp.group = static_cast<uint32_t>(st.st_gid);
    return stamp;
}

int createExclusive(const NativePath &path, const FileStamp &like) {
    if (path.empty()) return -1;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kCloexec | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // The owner first: changing it clears set-id bits, which the mode then
    // restores. Only a privileged process may give the file away; anyone
    // else's copy stays theirs (the README says what that means).
    (void)::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group));
    if (::fchmod(fd, static_cast<mode_t>(like.permissions & 07777)) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

bool flushFile(int fd) { return fd >= 0 && ::fsync(fd) == 0; }

bool replaceFile(const NativePath &from, const NativePath &to) {
    return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const NativePath &path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

}  // namespace varnoq::platform
