// The PowerPoint probe: every embedded storage of every "PowerPoint
// Document" stream, inflated and matched whole.
#include <vector>

#include "formats/powerpoint/powerpoint.h"
#include "engine/probes/probe_support.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq {

int32_t ScanJob::probePowerPoint(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> documents;
    findAll(root(), u"PowerPoint Document", documents);
    for (DirectoryNode *document : documents) {
        if (!probe::sizeFitsDocument(*this, document->size)) continue;
        // Entries sharing a chain hold the same storages: inflated once.
        if (!firstTime(WorkKind::PowerPoint, document->start, document->size, static_cast<uint32_t>(document->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        auto bytes = probe::allocate(document->size);
        if (!bytes) return ENGINE_E_NO_MEMORY;
        if (!probe::readWhole(*this, document, *bytes)) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        // Each storage is matched as soon as it is inflated, in record order,
        // and released before the next is inflated.
        if (visitPowerPointStorages(
                bytes->data(), document->size,
                [&](ByteBuffer &storage) {
                    return matchSpan("ppt-storage", SignatureGroup::PowerPointStorage, document, storage.data(),
                                     storage.length(), engine, context) == 1;
                },
                &budget_))
            return 1;
        if (budget_.stopped()) return ENGINE_E_LIMIT;
    }
    return 0;
}

}  // namespace varnoq
