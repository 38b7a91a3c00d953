// varnoq::Engine: one signature database and the scan calls over it. The C
// exports drive the process-wide instance; the project's own programs may
// hold their own and scan from several threads over it.
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "engine/limits.h"
#include "engine/decryption/office_decryption.h"
#include "engine/package_scan.h"
#include "engine/scan_job.h"
#include "varnoq/engine.hpp"

namespace varnoq {

namespace {

// Bytes 0-6 are zeroed (so the name is empty); the rest of the name and
// bytes 70-77 stay as the caller had them.
void prepare(ScanResult &result, ScanContext &context, uint32_t flags) {
    std::memset(&result, 0, 7);
    context = ScanContext{};
    context.nameOut = result.virusName;
    context.scanFlags = flags;
    const uint32_t request = result.requestFlags;
    context.cleanRequested = request & REQUEST_CLEAN;
}

void finish(ScanResult &result, const ScanContext &context) {
    result.detected = context.detected;
    result.cleaned = context.cleaned;
    result.virusId = context.virusId;
}

// The text from the last "." to the end equals ".msi", ignoring case.
bool hasMsiExtension(const platform::NativePath &path) {
    const auto &s = path.native();
    const auto dot = s.find_last_of('.');
    if (dot == std::string::npos || s.size() - dot != 4) return false;
    auto lower = [](auto c) { return (c >= 'A' && c <= 'Z') ? static_cast<decltype(c)>(c - 'A' + 'a') : c; };
    return lower(s[dot + 1]) == 'm' && lower(s[dot + 2]) == 's' && lower(s[dot + 3]) == 'i';
}

ScanCut cutOf(WorkStop stop) {
    switch (stop) {
    case WorkStop::None: break;
    case WorkStop::Exhausted: return ScanCut::WorkLimit;
    case WorkStop::TimeUp: return ScanCut::TimeLimit;
    case WorkStop::Cancelled: return ScanCut::Cancelled;
    }
    return ScanCut::None;
}

struct NoReport {
    void operator()(ScanJob &) const {}
};

// The job embeds the sector tables and is large: its block is kept per
// thread and reused (a scan of many small files would otherwise allocate
// and free it, with the heap's consolidation, for every one). A job made
// while the kept block is in use gets a block of its own.
struct JobBlock {
    void *kept = nullptr;
    ~JobBlock() { ::operator delete(kept); }
};
thread_local JobBlock tJobBlock;

struct JobDelete {
    void operator()(ScanJob *job) const {
        job->~ScanJob();
        if (tJobBlock.kept == nullptr) tJobBlock.kept = job;
        else ::operator delete(job);
    }
};

std::unique_ptr<ScanJob, JobDelete> makeJob() {
    void *block = tJobBlock.kept;
    tJobBlock.kept = nullptr;
    if (block == nullptr) block = ::operator new(sizeof(ScanJob), std::nothrow);
    if (block == nullptr) return nullptr;
    try {
        return std::unique_ptr<ScanJob, JobDelete>(::new (block) ScanJob);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
}

template <typename Open, typename Report = NoReport>
int32_t runJob(const SignatureDatabase &db, ScanResult &result, ScanContext &context, const ScanLimits &bounds,
               ScanWork &work, Open open, Report report = {}, ScanFileInfo *info = nullptr,
               bool reportMacros = false) {
    work = ScanWork{};
    const std::unique_ptr<ScanJob, JobDelete> job = makeJob();
    if (!job) return ENGINE_E_NO_MEMORY;
    int32_t status = open(*job);
    if (status == ENGINE_E_NOT_COMPOUND) {
        // No compound file: perhaps a package.
        // It reports on itself (its rebuild is not an edit of this job).
        status = scanPackageDocument(db, *job, context, info);
        finish(result, context);
        return status;
    }
    if (status != ENGINE_OK) {
        report(*job);
        return status;
    }
    // The open is bounded by the reader's own limits; the budget pays for
    // what the probes do with the document.
    const uint64_t units =
        bounds.workUnits != 0 ? bounds.workUnits : limits::defaultWorkUnits(job->document().source().size());
    job->workBudget().start(units, bounds.maxTime, bounds.cancel, bounds.clock);
    status = job->dispatch(db, context);
    finish(result, context);
    work.used = job->workBudget().used();
    work.budget = units;
    work.cut = cutOf(job->workBudget().stop());
    report(*job);
    if (info != nullptr) {
        info->encryption = context.encryption;
        if (reportMacros) info->containsMacros = job->containsMacros();
    }
    // Contents that were never read are not clean.
    const EncryptionReport &encryption = context.encryption;
    if (status == ENGINE_OK && encryption.encrypted && !encryption.contentsScanned && context.detected == 0)
        return ENGINE_E_ENCRYPTED;
    return status;
}

platform::FileState toState(const FileStamp &s) {
    platform::FileState state;
    state.volume = s.volume;
    state.file = s.file;
    state.size = s.size;
    state.modified = s.modified;
    state.changed = s.changed;
    return state;
}

FileStamp toStamp(const platform::FileState &s) {
    return FileStamp{s.volume, s.file, s.size, s.modified, s.changed};
}

}  // namespace

Engine::Engine() : db_(std::make_unique<SignatureDatabase>()) {}
Engine::~Engine() { setPasswords({}); }

void Engine::setPasswords(const std::vector<std::string> &passwords) {
    for (std::u16string &p : passwords_) crypto::wipe(p.data(), p.size() * sizeof(char16_t));
    passwords_.clear();
    for (const std::string &p : passwords)
        if (auto units = crypto::passwordUnits(p); units && passwords_.size() < limits::kMaxPasswords)
            passwords_.push_back(std::move(*units));
}

int32_t Engine::loadFolder(const std::filesystem::path &folder) {
    try {
        if (db_->isLoaded()) return ENGINE_OK;
        return db_->loadFolder(folder) == ENGINE_OK ? ENGINE_OK : ENGINE_E_LOAD;
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t Engine::loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) {
    try {
        return db_->loadFiles(&index, &signatures);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

void Engine::unload() { db_->unload(); }
bool Engine::isLoaded() const { return db_->isLoaded(); }
uint32_t Engine::recordCount() const { return db_->entryCounter(); }

int32_t Engine::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags) const {
    ScanFileInfo info;
    return scanFile(path, result, flags, info);
}

int32_t Engine::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                         ScanFileInfo &info) const {
    return scan(path, result, flags, ScanLimits{}, info, nullptr);
}

int32_t Engine::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags, ScanFileInfo &info,
                         const FileStamp &expected) const {
    return scan(path, result, flags, ScanLimits{}, info, &expected);
}

int32_t Engine::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                         const ScanLimits &bounds, ScanFileInfo &info) const {
    return scan(path, result, flags, bounds, info, nullptr);
}

int32_t Engine::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                         const ScanLimits &bounds, ScanFileInfo &info, const FileStamp &expected) const {
    return scan(path, result, flags, bounds, info, &expected);
}

int32_t Engine::scan(const std::filesystem::path &path, ScanResult &result, uint32_t flags, const ScanLimits &bounds,
                     ScanFileInfo &info, const FileStamp *expected) const {
    info = ScanFileInfo{};
    ScanContext context;
    try {
        prepare(result, context, flags);
        if ((flags & SCAN_SKIP_MSI) != 0 && hasMsiExtension(path)) return ENGINE_OK;
        if (!db_->isLoaded()) return ENGINE_E_NOT_LOADED;
        context.passwords = &passwords_;
        return runJob(
            *db_, result, context, bounds, info.work,
            [&](ScanJob &job) {
                job.document().rememberReadsForCleaning = (result.requestFlags & REQUEST_CLEAN) != 0;
                if (expected != nullptr) job.document().expectedState = toState(*expected);
                const int32_t status = job.document().openPath(path, followLinks_);
                info.opened = job.document().source().descriptor() >= 0;
                info.readFailed = job.document().headerReadFailed();
                if (info.opened && job.document().testedSize() != kSizeUnknown) info.size = job.document().testedSize();
                return status;
            },
            [&](ScanJob &job) {
                info.notCleaned = job.document().editFailure();
                if (info.notCleaned.empty() && job.document().changedSinceExpected())
                    info.notCleaned = kChangedDuringScan;
                if (const auto left = job.document().stateLeft()) info.stamp = toStamp(*left);
            },
            &info, reportMacros_);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t Engine::scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value) const {
    return scanMemory(bytes, count, result, value, ScanLimits{});
}

int32_t Engine::scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value,
                           const ScanLimits &bounds, ScanWork *work) const {
    ScanWork spent;
    if (work != nullptr) *work = spent;
    if (bytes == nullptr || count == 0) return ENGINE_OK;
    ScanContext context;
    try {
        prepare(result, context, value);
        context.passwords = &passwords_;
        const int32_t status = runJob(*db_, result, context, bounds, spent, [&](ScanJob &job) {
            return job.document().openMemory(static_cast<const uint8_t *>(bytes), count);
        });
        if (work != nullptr) *work = spent;
        return status;
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t Engine::scanMemory(const void *bytes, uint32_t count, ScanResult &result, uint32_t value,
                           const ScanLimits &bounds, ScanFileInfo &info) const {
    info = ScanFileInfo{};
    if (bytes == nullptr || count == 0) return ENGINE_OK;
    ScanContext context;
    try {
        prepare(result, context, value);
        context.passwords = &passwords_;
        return runJob(
            *db_, result, context, bounds, info.work,
            [&](ScanJob &job) { return job.document().openMemory(static_cast<const uint8_t *>(bytes), count); },
            NoReport{}, &info, reportMacros_);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t Engine::scanAndClean(const std::filesystem::path &path, ScanResult *result, uint32_t flags) const {
    ScanResult local;
    std::memset(&local, 0, sizeof local);
    uint32_t k = 0;
    if (result != nullptr) {
        const uint32_t size = result->recordSize;
        if (size <= sizeof(ScanResult)) {
            k = size;
            std::memcpy(&local, result, k);
        }
    }
    local.requestFlags = local.requestFlags | REQUEST_CLEAN;
    local.recordSize = sizeof(ScanResult);
    local.cleaned = 0;
    const int32_t status = scanFile(path, local, flags);
    if (status != ENGINE_OK || local.cleaned == 0) return ENGINE_E_FAILED;
    if (result != nullptr && k > 0) std::memcpy(result, &local, k);
    return ENGINE_OK;
}

int32_t runCleanPasses(const CleanPass &pass, ScanResult &result, CleanReport &report) {
    report = CleanReport{};
    result.requestFlags = result.requestFlags | REQUEST_CLEAN;
    const int32_t status = pass(result, report.first, nullptr);
    report.passes = 1;
    report.stamp = report.first.stamp;
    report.foundOnLastPass = result.detected != 0;
    if (status != ENGINE_OK || result.detected == 0) return status;
    if (result.cleaned == 0) {
        report.outcome = CleanOutcome::NotCleaned;
        report.reason = report.first.notCleaned;
        return status;
    }
    // The engine removed macros; scan again until the file comes back clean.
    // The re-scans share one record (the engine clears its answer fields
    // itself), a copy, so that `result` keeps what was found.
    ScanResult again = result;
    for (uint32_t rescan = 0; rescan < limits::kMaxRescans; ++rescan) {
        ScanFileInfo info;
        const std::optional<FileStamp> left = report.stamp;
        const int32_t rescanStatus = pass(again, info, left ? &*left : nullptr);
        ++report.passes;
        report.stamp = info.stamp;
        report.foundOnLastPass = again.detected != 0;
        if (rescanStatus != ENGINE_OK) {
            report.outcome = CleanOutcome::RescanFailed;
            report.rescanStatus = rescanStatus;
            report.rescanCut = info.work.cut;
            return status;
        }
        // A removal that failed or was refused (a write error, the file
        // changed since the pass before) ends the loop: another pass would
        // fail again or edit a file that was not scanned.
        if (!info.notCleaned.empty()) {
            report.outcome = CleanOutcome::NotCleaned;
            report.reason = info.notCleaned;
            return status;
        }
        if (again.detected == 0) {
            report.outcome = CleanOutcome::Cleaned;
            return status;
        }
        if (again.cleaned == 0) {
            report.outcome = CleanOutcome::NotCleaned;
            return status;
        }
    }
    report.outcome = CleanOutcome::StillInfected;
    return status;
}

int32_t Engine::cleanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                          const ScanLimits &bounds, CleanReport &report) const {
    try {
        return runCleanPasses(
            [&](ScanResult &record, ScanFileInfo &info, const FileStamp *expected) {
                return scan(path, record, flags, bounds, info, expected);
            },
            result, report);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

std::optional<FileStamp> stampOf(const std::filesystem::path &path) {
    const auto state = platform::pathState(path, false);
    if (!state) return std::nullopt;
    return toStamp(*state);
}

Engine &processEngine() {
    // Destroyed at exit, which unloads every signature.
    static Engine engine;
    return engine;
}

int32_t loadFromMemory(Engine &engine, const void *index, std::size_t indexSize, const void *signatures,
                       std::size_t signaturesSize) {
    try {
        SignatureDatabase &db = engine.database();
        if (db.isLoaded()) return ENGINE_OK;
        return db.loadImages(static_cast<const uint8_t *>(index), indexSize,
                             static_cast<const uint8_t *>(signatures), signaturesSize) == ENGINE_OK
                   ? ENGINE_OK
                   : ENGINE_E_LOAD;
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

}  // namespace varnoq
