// Varnoq scan engine: the small C++ interface for the project's own programs.
//
// It says what the C exports cannot: native paths (no 260-unit buffers, no
// code-page round trip) and scanning from several threads over one loaded,
// immutable signature database. Each scan builds its own job; a loaded
// Engine may be shared by any number of scanning threads, but loading and
// unloading must not overlap a scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnoq/varnoq.h"

namespace varnoq {

class SignatureDatabase;  // the signature database (engine internal)

// Identity, size and modification and change times of a file: two equal
// stamps name the same, unchanged file.
struct FileStamp {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of what a path names now (a link itself, not its target).
std::optional<FileStamp> stampOf(const std::filesystem::path &path);
// Bounds of one scan. Every scan has a work budget (units of about one
// byte read, decompressed, inflated or matched) whose default grows with
// the document's size; a scan that exhausts it, passes maxTime or sees
// cancel set ends at once with ENGINE_E_LIMIT or ENGINE_E_CANCELLED: the
// document was not fully scanned, and nothing was cleaned.
struct ScanLimits {
    uint64_t workUnits = 0;                  // 0: the default for the document's size
    std::chrono::milliseconds maxTime{0};    // 0: no time bound
    const std::atomic<bool> *cancel = nullptr;  // may be set from any thread
    // The time source of maxTime (tests give their own); empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Why a scan ended before its end.
enum class ScanCut { None, WorkLimit, TimeLimit, Cancelled };

// What a scan spent of its budget.
struct ScanWork {
    uint64_t used = 0;
    uint64_t budget = 0;  // 0 when the document was never opened as a compound file
    ScanCut cut = ScanCut::None;
};

// What a scan of a path saw of the file itself, for callers that report on
// files: the engine takes a file it cannot open for one that is no
// compound document, so without this a caller would open it once more.
// Which kind of password opened an encrypted document.
enum class PasswordKind : uint8_t { None, Default, Given };

// What a scan found out about a document's encryption. Never holds a
// password.
struct EncryptionReport {
    bool encrypted = false;
    bool decrypted = false;        // the probes read the decrypted contents
    bool contentsScanned = true;   // false: encrypted contents were not scanned
    PasswordKind openedWith = PasswordKind::None;
    std::string scheme;            // "xor", "rc4", "rc4-cryptoapi", "ecma376-standard", "ecma376-agile", "unsupported"
    std::string reason;            // why the contents were not scanned
};

struct ScanFileInfo {
    bool opened = false;            // the file could be opened for reading
    bool readFailed = false;        // but reading its first bytes failed (an I/O error)
    std::optional<uint64_t> size;   // its length, when the scan learnt it (below 4 GiB)
    // Cleaning: why a found virus was not removed when the removal failed
    // or was refused (the file changed during the scan, an I/O error with
    // the system's text); empty otherwise, also for a kind that has no
    // removal.
    std::string notCleaned;
    // The file as this scan left it (after its own writes), for the next
    // pass of a clean-and-rescan loop and for a move of the file.
    std::optional<FileStamp> stamp;
    ScanWork work;
    EncryptionReport encryption;
    // Set when Engine::setReportMacros is on: the document holds a VBA
    // project or an Excel 4.0 macro sheet, infected or not.
    bool containsMacros = false;

    // Office Open XML packages (.docm, .xlsm, ...), a document kind of their own.
    bool package = false;           // the file was scanned as a package
    std::string member;             // where the finding is: "word/vbaProject.bin", embedded
                                    // packages joined by "!" ("word/embeddings/a.docm!word/vbaProject.bin")
    std::string stream;             // the stream inside that member ("VBA/Module1"), when it is a compound file
    bool limitReached = false;      // a package limit (size, members, inflated bytes, nesting) cut the scan short
};

// How a clean-and-rescan of a file ended (Engine::cleanFile).
enum class CleanOutcome : uint8_t {
    NothingFound,   // the first pass found no virus, or failed (its status says which)
    Cleaned,        // macros were removed and a later pass found the file clean
    NotCleaned,     // a pass removed nothing: the kind has no removal, the removal failed, or a
                    // re-scan refused a file changed since the pass before (reason, foundOnLastPass)
    StillInfected,  // every allowed pass removed macros and the last still found a virus
    RescanFailed,   // a later pass failed or was cut short (rescanStatus); the file's state is unknown
};

struct CleanReport {
    CleanOutcome outcome = CleanOutcome::NothingFound;
    // Scans made: the first pass and every re-scan.
    uint32_t passes = 0;
    // What the first pass saw of the file: whether it opened, its size,
    // encryption, the package member of the finding.
    ScanFileInfo first;
    // NotCleaned: why, from the pass that removed nothing (ScanFileInfo::notCleaned);
    // empty for a kind that has no removal.
    std::string reason;
    // Whether the last pass found a virus. False after NotCleaned only when
    // a re-scan refused a file changed since the pass before and found it
    // clean: a file the loop did not clean, but none with a virus either.
    bool foundOnLastPass = false;
    // RescanFailed: that pass's status (ENGINE_E_LIMIT, ENGINE_E_CANCELLED or
    // ENGINE_E_ENCRYPTED when it was cut short) and its cut.
    int32_t rescanStatus = ENGINE_OK;
    ScanCut rescanCut = ScanCut::None;
    // The file as the last pass left it: what a caller that moves the file
    // afterwards expects to find (unset when that pass could not tell).
    std::optional<FileStamp> stamp;
};

// One pass of a clean-and-rescan: a scan of the file with cleaning asked.
// `expected` is null on the first pass; later, the file as the pass before
// left it, so that a file changed in between is not edited.
using CleanPass = std::function<int32_t(ScanResult &result, ScanFileInfo &info, const FileStamp *expected)>;

// The clean-and-rescan loop over any pass (Engine::cleanFile's own, or a
// program's stand-in engine): the first pass, then while a pass removed
// macros, another, at most 1 + 19 passes in all. Returns the first pass's
// status; `result` keeps the first pass's answer (what was found), the
// re-scans work on a copy of it.
int32_t runCleanPasses(const CleanPass &pass, ScanResult &result, CleanReport &report);

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Loads qz100031.qzi / qz100031.qzr from a folder. Same results as the
    // wide initialise export, but a folder of any length.
    int32_t loadFolder(const std::filesystem::path &folder);
    // Loads two named files (the desktop tool's unpacked copies).
    int32_t loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures);
    void unload();
    bool isLoaded() const;
    // Number of signature records of the last load (stored or not).
    uint32_t recordCount() const;

    // Scans, exactly like qz110122_0011 / 0012 / 0014 but with a native path.
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags) const;
    // The same, and what the scan saw of the file.
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                     ScanFileInfo &info) const;
    // A later pass of a clean-and-rescan loop: the file must be as the pass
    // before left it (`expected`), or it is not edited (info.notCleaned).
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags, ScanFileInfo &info,
                     const FileStamp &expected) const;
    // The same within the given bounds.
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                     const ScanLimits &limits, ScanFileInfo &info) const;
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                     const ScanLimits &limits, ScanFileInfo &info, const FileStamp &expected) const;
    int32_t scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value) const;
    int32_t scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value,
                       const ScanLimits &limits, ScanWork *work = nullptr) const;
    // The same, and what the scan saw of the document (work, encryption,
    // macros); the file fields stay unset.
    int32_t scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value,
                       const ScanLimits &limits, ScanFileInfo &info) const;
    int32_t scanAndClean(const std::filesystem::path &path, ScanResult *result, uint32_t flags) const;
    // Scans with cleaning asked and, while the engine removed macros, scans
    // again, each pass expecting the file as the pass before left it
    // (runCleanPasses). Every pass within `limits`; a cancel seen in a
    // re-scan ends it as RescanFailed.
    int32_t cleanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                      const ScanLimits &limits, CleanReport &report) const;

    // Whether file scans follow a path that is a symbolic link (default:
    // yes, like any reader). Programs that walk folders without following
    // links turn it off, so that a name swapped for a link between the
    // listing and the scan leads nowhere. Set before scanning starts.
    void setFollowLinks(bool follow) { followLinks_ = follow; }

    // Passwords (UTF-8) tried on encrypted documents before the default
    // ones Office itself uses; text that is not UTF-8 or too long is left
    // out. Set before scanning starts. The copies are wiped on change and
    // at destruction.
    void setPasswords(const std::vector<std::string> &passwords);
    // Whether scans that fill a ScanFileInfo find out its containsMacros (it costs a
    // second look at the document). Set before scanning starts.
    void setReportMacros(bool report) { reportMacros_ = report; }

    SignatureDatabase &database() { return *db_; }
    const SignatureDatabase &database() const { return *db_; }

private:
    int32_t scan(const std::filesystem::path &path, ScanResult &result, uint32_t flags, const ScanLimits &limits,
                 ScanFileInfo &info, const FileStamp *expected) const;

    std::unique_ptr<SignatureDatabase> db_;
    bool followLinks_ = true;
    bool reportMacros_ = false;
    std::vector<std::u16string> passwords_;
};

// The engine behind the C exports (one per process).
Engine &processEngine();

// Loads signature files carried in memory (the embedded default database):
// writes nothing to disk.
int32_t loadFromMemory(Engine &engine, const void *index, std::size_t indexSize,
                       const void *signatures, std::size_t signaturesSize);

}  // namespace varnoq
