// The PowerPoint probe: every embedded storage of every "PowerPoint
// Document" stream, inflated and matched whole. Nothing is cleaned.
#include <vector>

#include "engine/probes/probe.h"
#include "engine/probes/probe_support.h"
#include "formats/powerpoint/powerpoint.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

constexpr SignatureGroup kGroups[] = {SignatureGroup::PowerPointStorage};

class PowerPointProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::PowerPoint; }
    std::u16string_view stream() const override { return u"PowerPoint Document"; }
    std::span<const SignatureGroup> groups() const override { return kGroups; }
    int32_t find(ProbeContext &context) const override;
};

int32_t PowerPointProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> documents;
    file.findAll(file.root(), stream(), documents);
    for (DirectoryNode *document : documents) {
        // Entries sharing a chain hold the same storages: inflated once.
        std::optional<probe::StreamBuffer> bytes;
        if (const int32_t read = probe::readStreamOnce(context, WorkKind::PowerPoint, document, bytes); read != 1) {
            if (read == 0) continue;
            return read;
        }
        // Each storage is matched as soon as it is inflated, in record order,
        // and released before the next is inflated.
        if (visitPowerPointStorages(
                bytes->data(), document->size,
                [&](ByteBuffer &storage) {
                    return context.matchSpan("ppt-storage", SignatureGroup::PowerPointStorage, document,
                                             storage.data(), storage.length()) == 1;
                },
                &context.budget()))
            return 1;
        if (context.stopped()) return ENGINE_E_LIMIT;
    }
    return 0;
}

}  // namespace

const Probe &powerPointProbe() {
    static const PowerPointProbe probe;
    return probe;
}

}  // namespace varnoq
