// The scan worker: the walk of every root, the per-file decision with its
// clean-and-rescan, the result rows and the summary.
#include <cstring>
#include <optional>
#include <string>

#include "app/texts.h"
#include "app/trovel_logic.h"

namespace varnoq::app {

std::u16string_view resultText(ResultKind kind) {
    switch (kind) {
    case RESULT_RECYCLED: return text::kResultRecycled;
    case RESULT_CLEANED: return text::kResultCleaned;
    case RESULT_LIMIT_EXCEEDED: return text::kResultLimitExceeded;
    case RESULT_STOPPED: return text::kResultStopped;
    case RESULT_ENCRYPTED: return text::kResultEncrypted;
    case RESULT_SCAN_ERROR: break;
    }
    return text::kResultScanError;
}

namespace {

// The row of a file that was not fully scanned (a limit or Stop cut it short,
// or it is encrypted and could not be opened); nullopt for other statuses.
std::optional<ResultKind> cutRow(int32_t status) {
    if (status == ENGINE_E_LIMIT) return RESULT_LIMIT_EXCEEDED;
    if (status == ENGINE_E_CANCELLED) return RESULT_STOPPED;
    if (status == ENGINE_E_ENCRYPTED) return RESULT_ENCRYPTED;
    return std::nullopt;
}

std::u16string decimal(int32_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::u16string summaryText(int32_t filesScanned, int32_t virusesFound) {
    if (virusesFound == 0) return std::u16string(text::kSummaryClean);
    std::u16string s(text::kSummaryPart1);
    s += decimal(filesScanned);
    s += text::kSummaryPart2;
    s += decimal(virusesFound);
    s += text::kSummaryPart3;
    return s;
}

std::vector<NativePath> driveLetterRoots() {
    std::vector<NativePath> roots;
    for (char16_t letter = u'C'; letter <= u'Y'; ++letter) roots.emplace_back(std::u16string{letter, u':'});
    return roots;
}

NativePath joinPath(const NativePath &folder, const NativePath &name) {
    NativePath::string_type s = folder.native();
    if (s.empty() || s.back() != NativePath::preferred_separator) s.push_back(NativePath::preferred_separator);
    s += name.native();
    return NativePath(std::move(s));
}

int MainWindowLogic::scanWorkerThread() {
    for (const NativePath &root : platform_.scanRoots()) {
        if (stopRequested_.load()) return 0;
        scanFolder(root);
    }
    if (stopRequested_.load()) return 0;
    view_.setStatus(text::kStatusFinished);
    view_.enableScan(true);
    view_.showMessageBox(text::kNoticeCaption, summaryText(filesScanned_.load(), virusesFound_.load()));
    view_.enableStop(false);
    return 0;
}

bool MainWindowLogic::fits(const NativePath &path, std::size_t extraUnits) const {
    return platform_.displayText(path).size() + extraUnits <= kMaxPathUnits;
}

void MainWindowLogic::scanFolder(const NativePath &folder) {
    // Depth first with one open listing per level, kept on an explicit
    // stack: a subfolder is walked completely before the next entry of its
    // parent, as a recursive walk would, but the depth the disk controls
    // never reaches the call stack.
    struct Level {
        NativePath folder;
        std::unique_ptr<FolderListing> listing;
    };
    std::vector<Level> levels;
    auto enter = [&](const NativePath &path) {
        // The listing pattern (folder + "\*.*") must fit the buffer too.
        if (!fits(path, kPatternUnits)) return;
        std::unique_ptr<FolderListing> listing = platform_.openListing(path);
        if (listing) levels.push_back(Level{path, std::move(listing)});
    };
    enter(folder);
    FolderEntry entry;
    while (!levels.empty()) {
        if (!levels.back().listing->next(entry)) {
            levels.pop_back();
            continue;
        }
        // Stop is seen at the next entry of whichever folder is walked;
        // every listing is closed on the way out.
        if (stopRequested_.load()) return;
        if (entry.kind == EntryKind::Skipped || entry.name.empty()) continue;
        const NativePath::string_type &name = entry.name.native();
        if (entry.kind == EntryKind::Folder) {
            // ".", ".." and every folder whose name begins with a full stop.
            if (name.front() == '.') continue;
            NativePath sub = joinPath(levels.back().folder, entry.name);
            // Too long for the buffer: skipped, never cut.
            if (fits(sub, 0)) enter(sub);
            continue;
        }
        NativePath fullPath = joinPath(levels.back().folder, entry.name);
        if (!fits(fullPath, 0)) continue;
        scanFile(fullPath, entry.name);
    }
}

void MainWindowLogic::scanFile(const NativePath &fullPath, const NativePath &name) {
    filesScanned_.fetch_add(1);
    view_.setCurrentFile(platform_.displayText(fullPath));
    ScanResult result;
    std::memset(&result, 0, sizeof result);
    result.requestFlags = REQUEST_CLEAN;
    // Stop ends the scan in progress too, not only the walk. A file a limit
    // or Stop cut short, or an encrypted one that could not be opened, is
    // never passed as clean, never counted as a virus, never recycled.
    CleanReport report;
    const int32_t status = engine_.cleanFile(fullPath, result, &stopRequested_, report);
    if (const auto cut = cutRow(status)) {
        addResultRow(*cut, name, fullPath);
        return;
    }
    if (status != ENGINE_OK || result.detected == 0) return;
    virusesFound_.fetch_add(1);
    switch (report.outcome) {
    case CleanOutcome::NothingFound:  // never after a finding
        return;
    case CleanOutcome::Cleaned:
        addResultRow(RESULT_CLEANED, name, fullPath);
        return;
    case CleanOutcome::NotCleaned:
        // A re-scan that found the file changed since the pass before, and
        // clean, leaves it alone: only a file with a virus is recycled.
        if (!report.foundOnLastPass) {
            addResultRow(RESULT_CLEANED, name, fullPath);
            return;
        }
        addResultRow(RESULT_RECYCLED, name, fullPath);
        moveToRecycleBin(fullPath);
        return;
    case CleanOutcome::RescanFailed:
        addResultRow(cutRow(report.rescanStatus).value_or(RESULT_SCAN_ERROR), name, fullPath);
        return;
    case CleanOutcome::StillInfected:
        addResultRow(RESULT_SCAN_ERROR, name, fullPath);
        return;
    }
}

int MainWindowLogic::addResultRow(ResultKind kind, const NativePath &name, const NativePath &fullPath) {
    return view_.addResultRow(platform_.displayText(name), resultText(kind), platform_.displayText(fullPath));
}

bool MainWindowLogic::moveToRecycleBin(const NativePath &fullPath) { return platform_.moveToTrash(fullPath); }

}  // namespace varnoq::app
