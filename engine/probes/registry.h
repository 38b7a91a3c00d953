// The probes a scan of a compound file asks, in the order of registry.inc,
// and the rule that picks the one that found the virus.
#pragma once

#include <cstdint>
#include <span>

#include "engine/probes/probe.h"

namespace varnoq {

// Every probe, first asked first.
std::span<const Probe *const> registeredProbes();

// The probe of a kind (null for None).
const Probe *probeOfKind(DocumentKind kind);

// Asks the probes in order. The first whose find reports exactly 1 is the
// answer; any other report (0, or running out of memory) lets the next one
// run, and a stopped budget ends the walk with null (the scan was cut short:
// nothing more is read). The probe of kind `failing` reports
// ENGINE_E_NO_MEMORY without looking (a test hook for the rule above).
const Probe *findFirst(ProbeContext &context, DocumentKind failing = DocumentKind::None);

}  // namespace varnoq
