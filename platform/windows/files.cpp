// Windows descriptors: Win32 handles wrapped as C runtime descriptors, so
// the byte source sees the same read/write/seek semantics as on POSIX.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace varnoq::platform {

namespace {
thread_local CallCounts tCounts;
}

CallCounts &callCounts() { return tCounts; }

int openReadOnly(const NativePath &path, bool /*followLinks*/) {
    if (path.empty()) return -1;
    ++tCounts.opens;
    // Full sharing, so a document another program has open (even for
    // writing or deleting) can still be scanned.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // A folder opens with CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS,
    // but a device or pipe name could: only disk files are documents.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return -1;
    }
    return fd;
}

int openWithMode(const NativePath &path, OpenMode mode) {
    if (path.empty()) return -1;
    int flags;
    switch (mode) {
    case OpenMode::CreateWrite: flags = _O_WRONLY | _O_CREAT | _O_TRUNC; break;
    case OpenMode::ReadWrite: flags = _O_RDWR; break;
    case OpenMode::Append: flags = _O_WRONLY | _O_APPEND; break;
    default: flags = _O_RDONLY; break;
    }
    int fd = -1;
    // _O_NOINHERIT: the updater is started without handle inheritance
    // anyway; a child must never hold a document open for writing.
    if (::_wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return -1;
    return fd < 0 ? -1 : fd;
}

int64_t seek(int fd, int64_t offset, SeekFrom origin) {
    if (fd < 0) return -1;
    const int whence = origin == SeekFrom::Current ? SEEK_CUR : origin == SeekFrom::End ? SEEK_END : SEEK_SET;
    ++tCounts.seeks;
    const int64_t r = ::_lseeki64(fd, offset, whence);
    return r < 0 ? -1 : r;
}

// The runtime's _read and _write take an unsigned count but return int, so
// one call moves at most INT_MAX bytes; larger requests loop.
int64_t read(int fd, void *dest, uint32_t count) {
    if (fd < 0 || dest == nullptr) return -1;
    auto *out = static_cast<unsigned char *>(dest);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t left = count - done;
        const unsigned chunk = left > static_cast<uint32_t>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : left;
        ++tCounts.reads;
        const int r = ::_read(fd, out + done, chunk);
        if (r < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
        if (static_cast<unsigned>(r) < chunk) break;
    }
    return static_cast<int64_t>(done);
}

int64_t write(int fd, const void *src, uint32_t count) {
    if (fd < 0 || src == nullptr) return -1;
    const auto *in = static_cast<const unsigned char *>(src);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t left = count - done;
        const unsigned chunk = left > static_cast<uint32_t>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : left;
        ++tCounts.writes;
        const int r = ::_write(fd, in + done, chunk);
        if (r < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
        if (static_cast<unsigned>(r) < chunk) break;
    }
    return static_cast<int64_t>(done);
}

// A seek and a plain transfer: simpler than ReadFile with an OVERLAPPED
// offset, which would bypass the runtime's own view of the descriptor.
int64_t readAt(int fd, void *dest, uint32_t count, int64_t offset) {
    if (fd < 0 || dest == nullptr || offset < 0 || seek(fd, offset, SeekFrom::Start) != offset) return -1;
    return read(fd, dest, count);
}

int64_t writeAt(int fd, const void *src, uint32_t count, int64_t offset) {
    if (fd < 0 || src == nullptr || offset < 0 || seek(fd, offset, SeekFrom::Start) != offset) return -1;
    return write(fd, src, count);
}

int close(int fd) {
    if (fd < 0) return -1;
    ++tCounts.closes;
    return ::_close(fd) == 0 ? 0 : -1;
}

bool sameFile(int a, int b) {
    if (a < 0 || b < 0) return false;
    const HANDLE ha = reinterpret_cast<HANDLE>(::_get_osfhandle(a));
    const HANDLE hb = reinterpret_cast<HANDLE>(::_get_osfhandle(b));
    if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    if (!::GetFileInformationByHandle(ha, &ia) || !::GetFileInformationByHandle(hb, &ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

bool isWritable(const NativePath &path) {
    return !path.empty() && ::_waccess(path.c_str(), 2) == 0;
}

void clearReadOnly(const NativePath &path) {
    if (path.empty()) return;
    // The runtime's change-mode call: reads the attributes with
    // GetFileAttributesW and writes them back without FILE_ATTRIBUTE_READONLY.
    ::_wchmod(path.c_str(), _S_IREAD | _S_IWRITE);
}

namespace {

HANDLE handleOf(int fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int64_t fileTime(const FILETIME &t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

bool sameState(const FileState &a, const FileState &b) {
    return a.volume == b.volume && a.file == b.file && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed;
}

bool fileState(int fd, FileState &out) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    ++tCounts.stats;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h, &info) ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    out = FileState{};
    out.volume = info.dwVolumeSerialNumber;
    out.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modified = fileTime(info.ftLastWriteTime);
    out.changed = basic.ChangeTime.QuadPart;
    out.mode = info.dwFileAttributes;
    return true;
}

int openReadOnly(const NativePath &path, bool followLinks, FileState &state) {
    const int fd = openReadOnly(path, followLinks);
    if (fd >= 0 && !fileState(fd, state)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<FileState> pathState(const NativePath &path, bool /*followLinks*/) {
    if (path.empty()) return std::nullopt;
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return std::nullopt;
    }
    FileState state;
    const bool ok = fileState(fd, state);
    ::_close(fd);
    if (!ok) return std::nullopt;
    return state;
}

int openForCleaning(const NativePath &path, bool /*followLinks*/) {
    if (path.empty()) return -1;
    // Shared for reading only, unlike every other open of the tool: while a
    // document is cleaned no other program may write it, and an open by one
    // that already writes it fails here (a sharing violation).
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: errno = EBUSY; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_WRITE_PROTECT: errno = EROFS; break;
        case ERROR_ACCESS_DENIED: errno = EACCES; break;
        default: errno = EIO; break;
        }
        return -1;
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

bool lockForCleaning(int fd) { return handleOf(fd) != INVALID_HANDLE_VALUE; }

bool isReadOnly(const FileState &state) { return (state.mode & FILE_ATTRIBUTE_READONLY) != 0; }

namespace {

// Sets the attributes through a handle reopened from the given one (so it
// is the same file whatever its path names now) with the right to change them.
bool setAttributes(int fd, DWORD attributes) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    HANDLE writer = ::ReOpenFile(h, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    const bool ok = ::SetFileInformationByHandle(writer, FileBasicInfo, &basic, sizeof basic) != 0;
    ::CloseHandle(writer);
    return ok;
}

}  // namespace

bool setReadOnly(int fd, const FileState &original, bool readOnly) {
    const DWORD kept = original.mode & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return setAttributes(fd, readOnly ? (kept | FILE_ATTRIBUTE_READONLY) : kept);
}

bool restoreMode(int fd, const FileState &original) { return setAttributes(fd, original.mode); }

int flush(int fd) { return fd >= 0 && ::_commit(fd) == 0 ? 0 : -1; }

std::string lastErrorText() {
    const int code = errno;
    return code != 0 ? std::generic_category().message(code) : std::string("unknown error");
}

std::optional<FolderIdentity> folderIdentity(const NativePath &path) {
    if (path.empty()) return std::nullopt;
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
    return FolderIdentity{info.dwVolumeSerialNumber,
                          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

FolderListing listFolder(const NativePath &folder) {
    FolderListing out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        out.openError = ec;
        return out;
    }
    out.identity = folderIdentity(folder);
    const std::filesystem::directory_iterator end;
    while (it != end) {
        // The listing's own attributes (FindNextFileW) give the types.
        std::error_code typeError;
        ListedType type = ListedType::Unknown;
        if (it->is_symlink(typeError)) type = ListedType::Symlink;
        else if (!typeError && it->is_regular_file(typeError)) type = ListedType::Regular;
        else if (!typeError && it->is_directory(typeError)) type = ListedType::Directory;
        out.entries.push_back({it->path().filename().native(), typeError ? ListedType::Unknown : type});
        it.increment(ec);
        if (ec) {
            out.listError = ec;
            break;
        }
    }
    return out;
}

std::optional<PathEntry> examinePath(const NativePath &path, std::error_code &error) {
    error.clear();
    const std::filesystem::file_status st = std::filesystem::symlink_status(path, error);
    if (st.type() == std::filesystem::file_type::not_found) {
        error.clear();
        return std::nullopt;
    }
    if (error) return std::nullopt;
    PathEntry entry;
    switch (st.type()) {
    case std::filesystem::file_type::regular: {
        entry.type = ListedType::Regular;
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(path, sizeError);
        entry.size = sizeError ? 0 : static_cast<uint64_t>(size);
        break;
    }
    case std::filesystem::file_type::directory: entry.type = ListedType::Directory; break;
    case std::filesystem::file_type::symlink: entry.type = ListedType::Symlink; break;
    default: entry.type = ListedType::Other; break;
    }
    return entry;
}

NativePath executablePath() {
    // GetModuleFileNameW cuts silently at the buffer size; grow until the
    // whole path fits (long paths reach 32767 units).
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    while (buffer.size() <= 32768) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return NativePath(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

std::optional<FileStamp> fileStamp(int fd) {
    if (fd < 0) return std::nullopt;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    FileStamp stamp;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                          info.ftLastWriteTime.dwLowDateTime);
    stamp.permissions = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    return stamp;
}

int createExclusive(const NativePath &path, const FileStamp &like) {
    if (path.empty()) return -1;
    // The read-only attribute is not given here: the file must still be
    // written. Hidden, system and archive carry over.
    const DWORD attributes =
        (like.permissions & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE)) | FILE_ATTRIBUTE_NORMAL;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
    if (fd < 0) {
        ::CloseHandle(h);
        ::DeleteFileW(path.c_str());
    }
    return fd;
}

bool flushFile(int fd) {
    if (fd < 0) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h) != 0;
}

bool replaceFile(const NativePath &from, const NativePath &to) {
    if (from.empty() || to.empty()) return false;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const NativePath &path) { return !path.empty() && ::DeleteFileW(path.c_str()) != 0; }

}  // namespace varnoq::platform
