// The probe order of one scan, and the cleaning step that follows a find.
#include "engine/scan_job.h"

#include "engine/probes/macro_removal.h"
#include "varnoq/varnoq.h"

namespace varnoq {

int32_t ScanJob::dispatch(const SignatureDatabase &engine, ScanContext &context) {
    using Probe = int32_t (ScanJob::*)(const SignatureDatabase &, ScanContext &);
    struct Step {
        int32_t kind;
        Probe probe;
    };
    // The first probe that reports exactly 1 fixes the kind; running out of
    // memory in one probe does not stop the others.
    static constexpr Step kOrder[] = {
        {KIND_VBA_PROJECT, &ScanJob::probeVbaProjects}, {KIND_WORD_MACROS, &ScanJob::probeWordMacros},
        {KIND_BOOK, &ScanJob::probeBook},               {KIND_WORKBOOK, &ScanJob::probeWorkbook},
        {KIND_POWERPOINT, &ScanJob::probePowerPoint},   {KIND_WORD_TEXT, &ScanJob::probeWordText},
    };
    kind_ = KIND_NONE;
    if (openEncryption(engine, context) == 1) return ENGINE_OK;
    if (budget_.stopped()) return stopStatus(budget_);
    for (const Step &step : kOrder) {
        const int32_t result =
            failProbeForTesting == step.kind ? ENGINE_E_NO_MEMORY : (this->*step.probe)(engine, context);
        if (result == 1) {
            kind_ = step.kind;
            break;
        }
        // Cut short: not clean, and nothing more is read or cleaned.
        if (budget_.stopped()) return stopStatus(budget_);
    }

    if (context.detected == 0 || (context.cleanRequested & 1u) == 0) return ENGINE_OK;
    // A found virus is removed whole: cleaning reads only what it edits,
    // and a Stop during it must not leave a half-cleaned file.
    setBudget(nullptr);
    // Only kinds with a removal step are reopened (the workbook's probe has
    // cleaned already): reopening the others would only touch the file's
    // mode. A memory document has no path, so it is never edited.
    if (kind_ != KIND_WORD_MACROS && kind_ != KIND_VBA_PROJECT && kind_ != KIND_BOOK) return ENGINE_OK;
    if (!reopenForWriting()) return ENGINE_OK;

    // The removal collects its writes; they are made only after every byte
    // they overwrite has been found as the scan read it.
    stageEdits();
    int32_t removal = -1;
    switch (kind_) {
    case KIND_WORD_MACROS: removal = removeWordMacros(*this, detectedNode); break;
    case KIND_VBA_PROJECT: removal = removeVbaProject(*this, detectedNode); break;
    default: removal = removeBookMacros(*this, detectedBookNode, detectedNode); break;
    }
    if (removal == 0 && commitEdits()) context.cleaned = 1;
    finishEditing();
    return ENGINE_OK;
}

}  // namespace varnoq

namespace varnoq {

int ScanJob::matchSpan(const char *probe, SignatureGroup group, const DirectoryNode *node, const uint8_t *bytes,
                       uint32_t length, const SignatureDatabase &engine, ScanContext &context, const char *origin) {
    if (!budget_.charge(length)) return 0;
    if (spanObserver) spanObserver(ProbeSpan{probe, static_cast<uint32_t>(group), node, bytes, length, origin});
    return matchSignatures(bytes, length, &engine.group(group), context);
}

bool ScanJob::firstTime(WorkKind kind, uint32_t start, uint32_t size, uint32_t a, uint32_t b) {
    const std::array<uint32_t, 5> key{static_cast<uint32_t>(kind), start, size, a, b};
    if (done_.count(key) != 0) return false;
    if (!budget_.charge(limits::kWorkPerRemembered)) return false;
    done_.insert(key);
    return true;
}

int32_t stopStatus(const WorkBudget &budget) {
    switch (budget.stop()) {
    case WorkStop::None: return ENGINE_OK;
    case WorkStop::Cancelled: return ENGINE_E_CANCELLED;
    case WorkStop::Exhausted:
    case WorkStop::TimeUp: break;
    }
    return ENGINE_E_LIMIT;
}

}  // namespace varnoq
