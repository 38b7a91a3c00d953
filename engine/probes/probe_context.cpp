/*
 * Gates the work that a scan's probes share: a key is remembered, or a span compared, after the
 * budget has paid for it.
 */
#include "engine/probes/probe.h"

#include "engine/limits.h"
#include "engine/signatures/signature_match.h"

namespace varnoq {

bool ProbeContext::firstTime(WorkKind kind, uint32_t start, uint32_t size, uint32_t a, uint32_t b) {
    const std::array<uint32_t, 5> key{static_cast<uint32_t>(kind), start, size, a, b};
    if (memory_.done.count(key) != 0) return false;
    // Charged before the insert, so a refused key stays out of the set, while a repeat returned
    // above and costs nothing.
    if (!budget_.charge(limits::kWorkPerRemembered)) return false;
    memory_.done.insert(key);
    return true;
}

int ProbeContext::matchSpan(const char *probe, SignatureGroup group, const DirectoryNode *node, const uint8_t *bytes,
                            uint32_t length, const char *origin) {
    if (!budget_.charge(length)) return 0;
    if (observer_) observer_(ProbeSpan{probe, static_cast<uint32_t>(group), node, bytes, length, origin});
    return matchSignatures(bytes, length, &database_.group(group), result_);
}

}  // namespace varnoq
