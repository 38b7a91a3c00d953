// The candidate positions of one sub-signature in a span.
#pragma once

#include <cstdint>

#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_database.h"

namespace varnoq {

// Positions first..last (inclusive) are tried; empty when none fits.
struct CandidateWindow {
    bool empty = true;
    uint32_t first = 0;
    uint32_t last = 0;
};

// offset - slack (at least 0) up to offset + slack + length, cut at the
// span's end, less length; all in 64 bits, so nothing wraps.
constexpr CandidateWindow candidateWindow(const SubSignature &sub, uint32_t spanLength) {
    const uint64_t first = sub.offset > sub.slack ? uint64_t{sub.offset} - sub.slack : 0;
    uint64_t end = uint64_t{sub.offset} + sub.slack + sub.length;
    if (end > spanLength) end = spanLength;
    if (end < first + sub.length) return {};
    return {false, static_cast<uint32_t>(first), static_cast<uint32_t>(end - sub.length)};
}

// One entry against a span: every sub-signature up to the first of
// length 0 finds its pattern in its window.
bool entryMatches(const uint8_t *span, uint32_t length, const SignatureEntry &entry);

// 1 when an entry of the group matched the span (the first in list order;
// detected, virus id and name filled in), else 0.
int matchSignatures(const uint8_t *span, uint32_t length, const SignatureList *group, ScanContext &context);

}  // namespace varnoq
