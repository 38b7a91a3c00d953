// Signature matching: each sub-signature's pattern near its expected
// position, a four-byte anchor before the CRC-32 that confirms it.
#include <cstring>
#include <zlib.h>

#include "base/byte_buffer.h"
#include "engine/signatures/signature_index.h"
#include "engine/signatures/signature_match.h"

namespace varnoq {

namespace {

// Every sub-signature before one of length 0 has matched, so that one ends
// the entry as a match.
bool subMatches(const uint8_t *span, uint32_t length, const SubSignature &sub) {
    const CandidateWindow window = candidateWindow(sub, length);
    if (window.empty) return false;
    for (uint64_t p = window.first; p <= window.last; ++p) {
        // The anchor is always four bytes, also for shorter patterns.
        if (length - p < 4 || le32(span + p) != sub.anchor) continue;
        if (static_cast<uint32_t>(crc32(0, span + p, sub.length)) == sub.crc) return true;
    }
    return false;
}

}  // namespace

bool entryMatches(const uint8_t *span, uint32_t length, const SignatureEntry &entry) {
    for (const SubSignature &sub : entry.subs) {
        if (sub.length == 0) return true;
        if (!subMatches(span, length, sub)) return false;
    }
    return true;
}

int matchSignatures(const uint8_t *span, uint32_t length, const SignatureList *group, ScanContext &context) {
    if (span == nullptr || length == 0 || group == nullptr) return 0;
    // The group's anchor index finds the same entry as the walk in list
    // order without testing every entry.
    const SignatureEntry *hit = group->index != nullptr && group->index->covers(*group)
                                    ? group->index->findFirst(span, length, *group)
                                    : findFirstMatchLinear(span, length, *group);
    if (hit != nullptr) {
        const SignatureEntry &entry = *hit;
        context.detected = 1;
        context.virusId = kVirusIdBase + entry.identifier;
        if (context.nameOut != nullptr) {
            // The characters up to the first zero, then zeros to byte 64.
            const void *zero = std::memchr(entry.name.data(), 0, entry.name.size());
            const std::size_t n = zero == nullptr ? entry.name.size() - 1
                                                  : static_cast<std::size_t>(static_cast<const char *>(zero) -
                                                                             entry.name.data());
            std::memcpy(context.nameOut, entry.name.data(), n);
            std::memset(context.nameOut + n, 0, entry.name.size() - n);
        }
        return 1;
    }
    return 0;
}

}  // namespace varnoq
