// The dispatch of one scan: the registry's probes, then the clean step of
// the probe that found the virus.
#include "engine/scan_job.h"

#include "engine/probes/registry.h"
#include "varnoq/varnoq.h"

namespace varnoq {

int32_t ScanJob::dispatch(const SignatureDatabase &engine, ScanContext &context) {
    kind_ = DocumentKind::None;
    if (openEncryption(engine, context) == 1) return ENGINE_OK;
    if (budget_.stopped()) return stopStatus(budget_);
    ProbeContext probes(document_, engine, context, budget_, memory_, spanObserver);
    const Probe *found = findFirst(probes, failProbeForTesting);
    // Cut short: not clean, and nothing more is read or cleaned.
    if (found == nullptr && budget_.stopped()) return stopStatus(budget_);
    if (found != nullptr) kind_ = found->kind();

    if (context.detected == 0 || (context.cleanRequested & 1u) == 0) return ENGINE_OK;
    // A found virus is removed whole: cleaning reads only what it edits,
    // and a Stop during it must not leave a half-cleaned file.
    document_.setBudget(nullptr);
    // Only probes with a clean step reopen the file: reopening for the
    // others would only touch the file's mode. A memory document has no
    // path, so it is never edited.
    const CleanStep clean = found != nullptr ? found->cleanStep() : nullptr;
    if (clean == nullptr) return ENGINE_OK;
    if (!document_.reopenForWriting()) return ENGINE_OK;

    // The removal collects its writes; they are made only after every byte
    // they overwrite has been found as the scan read it.
    document_.stageEdits();
    const int32_t removal = clean(document_, memory_.finding);
    if (removal == 0 && document_.commitEdits()) context.cleaned = 1;
    document_.finishEditing();
    return ENGINE_OK;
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
