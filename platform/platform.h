// The few operating-system services the engine needs, one implementation
// per OS (platform/posix, platform/windows). Nothing outside platform/ (and
// app/ui/) asks which OS it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/seek.h"

namespace varnoq::platform {

using NativePath = std::filesystem::path;

// ---- descriptors: plain read/write/seek at the descriptor's own position ----

// Opens a document for scanning: read only, full sharing. -1 on failure.
// Without followLinks, a path whose last component is a symbolic link is
// not opened (POSIX; on Windows the walk never meets such names).
int openReadOnly(const NativePath &path, bool followLinks = true);
enum class OpenMode : uint8_t {
    ReadOnly,
    CreateWrite,  // write-only, created or truncated
    ReadWrite,    // must exist
    Append,       // write-only at the end, must exist
};
// Binary, deny-none. -1 on failure.
int openWithMode(const NativePath &path, OpenMode mode);
// Anything but Current or End seeks from the start. New position or -1.
int64_t seek(int fd, int64_t offset, SeekFrom origin);
// Bytes moved, 0 at the end, -1 on error. Interrupted calls are retried.
int64_t read(int fd, void *dest, uint32_t count);
int64_t write(int fd, const void *src, uint32_t count);
// The same at an offset (negative: -1). POSIX leaves the descriptor's own
// position alone; on Windows it is moved, so a caller that mixes the two
// kinds of transfer on one descriptor must seek before each plain one.
int64_t readAt(int fd, void *dest, uint32_t count, int64_t offset);
int64_t writeAt(int fd, const void *src, uint32_t count, int64_t offset);
// 0 on success, -1 on failure.
int close(int fd);
// True when both descriptors are open on the same file (POSIX: device and
// inode; Windows: volume serial number and file index); false when either
// cannot be asked.
bool sameFile(int a, int b);

// True when the runtime's access test for write permission passes.
bool isWritable(const NativePath &path);
// Clears the read-only attribute (POSIX: adds the owner's write bit).
void clearReadOnly(const NativePath &path);

// ---- cleaning in place ----

// What tells that an open file is still the one that was read: its
// identity, size and modification and change times (nanoseconds; Windows:
// 100 ns units of the last write and change times). `mode` is the POSIX
// permission bits or the Windows attributes; it is not compared, since
// any change of it moves the change time.
struct FileState {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    uint32_t mode = 0;
};
bool sameState(const FileState &a, const FileState &b);
bool fileState(int fd, FileState &out);
// openReadOnly that also hands back the opened file's state, as fileState
// gives it (POSIX: from the one fstat that tells a regular file).
int openReadOnly(const NativePath &path, bool followLinks, FileState &state);

// Test hook: the calls this thread has made through the descriptor
// functions of this header (opens of every kind, fstat or its equivalent,
// transfers, seeks, closes).
struct CallCounts {
    uint64_t opens = 0;
    uint64_t stats = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t seeks = 0;
    uint64_t closes = 0;
};
CallCounts &callCounts();
// The state of what a path names; a last component that is a link is taken
// itself when followLinks is false.
std::optional<FileState> pathState(const NativePath &path, bool followLinks);
// Read and write, for cleaning: never through a link when followLinks is
// false, and on Windows shared for reading only, so that no other program
// can write the file while it is being cleaned. -1 on failure (errno set).
int openForCleaning(const NativePath &path, bool followLinks);
// A write lock that other cooperating programs see (POSIX: an
// open-file-description lock on the whole file, held until this descriptor
// closes; Windows: the share mode of openForCleaning already excludes
// writers). False when another program holds a lock.
bool lockForCleaning(int fd);
// Whether the state is read-only (POSIX: no owner write bit).
bool isReadOnly(const FileState &state);
// Sets or clears the read-only attribute of the open file, never by path;
// `original` is the state whose other bits are kept. False on failure.
bool setReadOnly(int fd, const FileState &original, bool readOnly);
// Puts the original mode (or attributes) back through the descriptor.
bool restoreMode(int fd, const FileState &original);
// Waits until the file's written bytes are on the device. 0 or -1.
int flush(int fd);
// The text of the last failed call of this thread (errno, or on Windows
// the last system error when the runtime gave none).
std::string lastErrorText();

// Identity of a folder, for a walk that must never enter one twice: a bind
// mount of a folder has the same identity as the folder itself.
struct FolderIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
};
std::optional<FolderIdentity> folderIdentity(const NativePath &path);

// A folder's entries as its listing gives them, in listing order, without
// "." and "..". The type is the entry's own (a link is a link); Unknown
// where the file system gives none, and the caller must ask.
enum class ListedType : uint8_t { Regular, Directory, Symlink, Other, Unknown };
struct ListedEntry {
    NativePath::string_type name;
    ListedType type = ListedType::Unknown;
};
struct FolderListing {
    std::error_code openError;  // set: the folder could not be opened, nothing listed
    std::error_code listError;  // set: the listing broke off after `entries`
    std::optional<FolderIdentity> identity;  // of the folder opened (POSIX: its fstat)
    std::vector<ListedEntry> entries;
};
FolderListing listFolder(const NativePath &folder);
// What a path names, a last component that is a link taken itself: its
// type (never Unknown) and, for a regular file, its size. A name that does
// not exist gives nullopt with `error` clear; any other failure sets it.
struct PathEntry {
    ListedType type = ListedType::Other;
    uint64_t size = 0;
};
std::optional<PathEntry> examinePath(const NativePath &path, std::error_code &error);
// ---- replacing a file by a new version (how packages are cleaned) ----

// What identifies a file and its state: the same file (sameFile's keys),
// unchanged when size, modification time and permissions are too.
struct FileStamp {
    uint64_t volume = 0;
    uint64_t index = 0;
    uint64_t size = 0;
    int64_t modified = 0;      // POSIX: nanoseconds; Windows: 100-ns ticks
    uint32_t permissions = 0;  // POSIX mode bits; Windows: attributes
    uint32_t owner = 0;        // POSIX uid and gid; 0 on Windows
    uint32_t group = 0;
    bool operator==(const FileStamp &) const = default;
};
std::optional<FileStamp> fileStamp(int fd);
// Creates path read-write, failing when the name exists (no link or file
// of someone else is ever opened), with like's permission bits and, where
// the process may, its owner. -1 on failure.
int createExclusive(const NativePath &path, const FileStamp &like);
// Writes the file's data through to the device. false on failure.
bool flushFile(int fd);
// Renames from over to in one step (the old file is replaced, never
// missing). false on failure, with both names as they were.
bool replaceFile(const NativePath &from, const NativePath &to);
bool removeFile(const NativePath &path);

// ---- text ----

// UTF-16 to UTF-8 on every OS (JSON output, test listings); unpaired
// surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);

// UTF-16 (as the exports receive it) to a native path, and back.
NativePath fromUtf16(std::u16string_view text);
std::u16string toUtf16(const NativePath &path);
// The system's ANSI code page (POSIX: the locale's code set) to UTF-16,
// at most maxUnits units; nullopt when the conversion yields no character
// or does not fit.
std::optional<std::u16string> ansiToUtf16(std::string_view text, std::size_t maxUnits);
// The process's current multibyte code page (Windows: the CRT locale,
// "CHS" in the desktop tool; POSIX: the locale's code set, GBK where the
// locale is Chinese) to UTF-16. Bytes that do not convert become U+FFFD;
// the result ends at the first zero character.
std::u16string multibyteToUtf16(const uint8_t *bytes, std::size_t count);
// Text in a Windows code page named by a document (a VBA project's
// PROJECTCODEPAGE, e.g. 1252, 932, 10000) to UTF-16. Bytes that do not
// convert become U+FFFD; a code page the system does not know is read as
// ASCII with U+FFFD for every other byte. Ends at the first zero byte.
std::u16string codePageToUtf16(uint32_t codePage, const uint8_t *bytes, std::size_t count);

// Full path of the running executable, or empty.
NativePath executablePath();
// Whether openReadOnly can refuse a path that is a symbolic link (POSIX).
inline constexpr bool kOpensWithoutFollowingLinks =
#ifdef _WIN32
    false;
#else
    true;
#endif
// The native separator of the folder paths the engine forms.
inline constexpr char16_t kSeparator =
#ifdef _WIN32
    u'\\';
#else
    u'/';
#endif

}  // namespace varnoq::platform
