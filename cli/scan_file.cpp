#include "cli/scan_file.h"

#include "cli/quarantine.h"
#include "frontend/results.h"

namespace varnoq::cli {

namespace {

// Only the file that was scanned is moved: `scanned` is the file as the
// last pass left it.
void moveIfAsked(Outcome &outcome, const ScanSettings &settings, const std::optional<FileStamp> &scanned) {
    if (!settings.moveFolder) return;
    outcome.moveAttempted = true;
    MoveOptions options;
    options.expected = scanned;
    const MoveResult move = moveToFolder(outcome.path, *settings.moveFolder, options);
    outcome.moved = move.moved;
    outcome.movedTo = move.destination;
    if (!move.moved) {
        outcome.alsoError = true;
        if (!outcome.message.empty()) outcome.message += "; ";
        outcome.message += "not moved: " + move.error;
    }
}

}  // namespace

Outcome scanOneFile(const Engine &engine, const std::filesystem::path &path, const ScanSettings &settings) {
    Outcome outcome;
    outcome.path = path;

    ScanResult record = frontend::freshRecord(settings.clean);
    // With --clean the engine scans again after each removal; `record` and
    // `info` stay the first pass's.
    CleanReport cleaning;
    const int32_t status = settings.clean ? engine.cleanFile(path, record, 0, settings.limits, cleaning)
                                          : engine.scanFile(path, record, 0, settings.limits, cleaning.first);
    const ScanFileInfo &info = cleaning.first;
    outcome.passes = settings.clean ? cleaning.passes : 1;
    // The engine takes a file it cannot open or read for one that is no
    // compound file; only such a file is opened once more, for the reason.
    // (Asking every file first would open each twice.)
    if (!info.opened || info.readFailed) {
        if (auto problem = frontend::checkReadable(path)) {
            outcome.status = Status::Error;
            outcome.message = *problem;
            return outcome;
        }
    }
    if (info.size) {
        outcome.bytes = *info.size;
    } else {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        outcome.bytes = ec ? 0 : static_cast<uint64_t>(size);
    }
    const EncryptionReport &encryption = info.encryption;
    outcome.encrypted = encryption.encrypted;
    outcome.decrypted = encryption.decrypted;
    outcome.encryptionScheme = encryption.scheme;
    if (encryption.openedWith != PasswordKind::None)
        outcome.openedWith = encryption.openedWith == PasswordKind::Given ? "given" : "default";
    if (status == ENGINE_E_ENCRYPTED) {
        outcome.encryptionReason = encryption.reason;
        if (settings.alertEncrypted) {
            outcome.status = Status::Found;
            outcome.alert = true;
            outcome.name = kEncryptedAlertName;
        } else {
            outcome.status = Status::Encrypted;
        }
        return outcome;
    }
    if (status == ENGINE_E_LIMIT || status == ENGINE_E_CANCELLED) {
        // Not clean, and nothing was cleaned: a policy of its own, not an error.
        outcome.cut = info.work.cut == ScanCut::TimeLimit ? Cut::TimeLimit
                      : status == ENGINE_E_CANCELLED     ? Cut::Cancelled
                                                         : Cut::WorkLimit;
        outcome.status = Status::NotFullyScanned;
        if (settings.alertExceedsMax && outcome.cut != Cut::Cancelled) {
            outcome.status = Status::Found;
            outcome.heuristic = true;
            outcome.name = kLimitsExceededName;
        }
        return outcome;
    }
    const frontend::Answer answer = frontend::answerOf(status, record);
    switch (answer.verdict) {
    case frontend::Verdict::NotFullyScanned:  // the statuses above; not from this form of the table
    case frontend::Verdict::Error:
        outcome.status = Status::Error;
        outcome.message = info.limitReached ? std::string("package exceeds a scan limit") : answer.message;
        return outcome;
    case frontend::Verdict::Clean:
        outcome.status = Status::Ok;
        if (settings.alertMacros && info.containsMacros) {
            outcome.status = Status::Found;
            outcome.alert = true;
            outcome.name = kMacrosAlertName;
        }
        return outcome;
    case frontend::Verdict::Found:
        break;
    }
    outcome.status = Status::Found;
    outcome.virusId = answer.virusId;
    outcome.name = answer.name;
    outcome.heuristic = answer.heuristic;
    outcome.member = info.member;
    outcome.stream = info.stream;
    if (!settings.clean) return outcome;

    outcome.cleanAttempted = true;
    // A removal that failed (a write error, the file changed meanwhile) is
    // an error with its reason, and left in place: it was not the file
    // that was scanned, or its state is unknown.
    auto failed = [&](const std::string &reason) {
        if (reason.empty()) return false;
        outcome.cleanFailure = reason;
        outcome.alsoError = true;
        return true;
    };
    switch (cleaning.outcome) {
    case CleanOutcome::NothingFound:  // never after a finding
        break;
    case CleanOutcome::Cleaned:
        outcome.cleaned = true;
        break;
    case CleanOutcome::NotCleaned:
        if (cleaning.passes == 1 && outcome.encrypted) outcome.message = "encrypted: never cleaned in place";
        if (cleaning.passes == 1 && info.package) {
            // A package is rebuilt beside itself or left byte for byte as it
            // was: a reason here (an .xlsb macro sheet, a failed rebuild) is
            // a document left as it was, which may still be moved.
            outcome.message = cleaning.reason;
            moveIfAsked(outcome, settings, cleaning.stamp);
        } else if (!failed(cleaning.reason)) {
            moveIfAsked(outcome, settings, cleaning.stamp);
        }
        break;
    case CleanOutcome::RescanFailed:
        // The file's state is unknown: report it, but leave it in place.
        outcome.message = "re-scan failed: " + frontend::engineStatusText(cleaning.rescanStatus);
        outcome.alsoError = true;
        break;
    case CleanOutcome::StillInfected:
        outcome.message = "still infected after " + std::to_string(outcome.passes) + " scans";
        moveIfAsked(outcome, settings, cleaning.stamp);
        break;
    }
    return outcome;
}

}  // namespace varnoq::cli
