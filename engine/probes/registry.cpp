/*
 * Expands registry.inc once to declare the probe functions and once to fill the table that both
 * lookups walk, so declarations and order come from one list.
 */
#include "engine/probes/registry.h"

#include <array>

#include "varnoq/varnoq.h"

namespace varnoq {

// Each probe's file defines the function that hands out its instance.
#define PROBE(kind, number, instance) const Probe &instance();
#include "engine/probes/registry.inc"
#undef PROBE

std::span<const Probe *const> registeredProbes() {
    // Static because the returned span points into this array and must outlive the call.
    static const std::array kOrder{
#define PROBE(kind, number, instance) &instance(),
#include "engine/probes/registry.inc"
#undef PROBE
    };
    return kOrder;
}

const Probe *probeOfKind(DocumentKind kind) {
    for (const Probe *probe : registeredProbes())
        if (probe->kind() == kind) return probe;
    return nullptr;
}

const Probe *findFirst(ProbeContext &context, DocumentKind failing) {
    for (const Probe *probe : registeredProbes()) {
        const int32_t result = probe->kind() == failing ? ENGINE_E_NO_MEMORY : probe->find(context);
        // Tested before the budget, so a hit that spent the last units still counts.
        if (result == 1) return probe;
        if (context.stopped()) return nullptr;
    }
    return nullptr;
}

}  // namespace varnoq
