// The anchor index of a signature group.
//
// Search, for a span of L bytes:
//  1. Slide over the positions p that any indexed window can reach and
//     read the four bytes there. The filter rejects nearly all of them; for
//     the rest the slot table names the bucket of entries whose first
//     anchor these four bytes are, if any (an occurrence).
//  2. Per bucket, entries are ordered by window start, and occurrences come
//     in ascending order, so a cursor per touched bucket hands each entry
//     over once: at the first occurrence p at or after its window start.
//     It is a candidate when p also lies at or before its window end; if
//     not, no occurrence lies inside its window and it cannot match.
//  3. Candidates are tested in list order with the full test of the linear
//     walk; the first that matches is the answer. Without one, the answer
//     is the first entry that matches every span, if there is one.
// The work per span is one pass over the reachable positions plus the
// entries of the buckets whose anchors occur in the span (each handed over
// once) plus the tests of the candidates; the number of entries of the
// group plays no part.
#include "engine/signatures/signature_index.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/byte_buffer.h"
#include "engine/signatures/signature_match.h"

namespace varnoq {

namespace {

// Fibonacci hashing for the filter word and the slot; an independent odd
// multiplier picks the two bits inside the word.
constexpr uint32_t kWordHash = 0x9E3779B1u;
constexpr uint32_t kBitHash = 0x85EBCA77u;

// Filter: about 16 bits per distinct anchor (two set per anchor gives a
// false-positive rate near 1 %), at least 4 Kibit, at most 16 Mibit.
constexpr uint32_t kMinFilterWordBits = 6;   // 64 words
constexpr uint32_t kMaxFilterWordBits = 18;  // 256 Ki words = 2 MiB
constexpr uint32_t kMinSlotBits = 4;

uint32_t bitsFor(std::size_t wanted, uint32_t lo, uint32_t hi) {
    uint32_t bits = lo;
    while (bits < hi && (std::size_t{1} << bits) < wanted) ++bits;
    return bits;
}

// The filter word of an anchor: the high half of hash × words, so the
// word count need not be a power of two and no shift by a variable count
// is needed. Inside the word, two bits from an independent hash.
std::size_t filterWord(uint32_t anchor, uint64_t words) {
    return static_cast<std::size_t>((uint64_t{anchor * kWordHash} * words) >> 32);
}
uint32_t filterBitA(uint32_t anchor) { return (anchor * kBitHash) >> 26; }
uint32_t filterBitB(uint32_t anchor) { return ((anchor * kBitHash) >> 20) & 63u; }

// Per-search cursors of the touched buckets: bucket → next member to hand
// over. Open addressing, allocated on the first occurrence only.
class Cursors {
public:
    // The cursor of bucket b, created at `start` when b is new.
    uint32_t &of(uint32_t b, uint32_t start) {
        if (slots_.empty() || 2 * (used_ + 1) > slots_.size()) grow();
        std::size_t i = hash(b);
        for (;;) {
            Slot &s = slots_[i];
            if (s.key == 0) {
                s.key = b + 1;
                s.cursor = start;
                ++used_;
                return s.cursor;
            }
            if (s.key == b + 1) return s.cursor;
            i = (i + 1) & (slots_.size() - 1);
        }
    }

private:
    struct Slot {
        uint32_t key = 0;  // bucket + 1; 0 free
        uint32_t cursor = 0;
    };
    std::size_t hash(uint32_t b) const {
        return static_cast<std::size_t>((b * kWordHash) >> (32 - bits_));
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        bits_ = old.empty() ? 6 : bits_ + 1;
        slots_.assign(std::size_t{1} << bits_, Slot{});
        used_ = 0;
        for (const Slot &s : old) {
            if (s.key == 0) continue;
            of(s.key - 1, s.cursor);
        }
    }
    std::vector<Slot> slots_;
    uint32_t bits_ = 0;
    std::size_t used_ = 0;
};

}  // namespace

const SignatureEntry *findFirstMatchLinear(const uint8_t *span, uint32_t length, const SignatureList &list) {
    if (span == nullptr || length == 0) return nullptr;
    for (const SignatureEntry &entry : list)
        if (entryMatches(span, length, entry)) return &entry;
    return nullptr;
}

std::shared_ptr<const SignatureIndex> SignatureIndex::build(const SignatureList &list) {
    if (list.size() >= kNone) return nullptr;
    try {
        auto index = std::make_shared<SignatureIndex>();
        index->entries_ = list.data();
        index->count_ = list.size();

        const uint32_t count = static_cast<uint32_t>(list.size());
        uint32_t cut = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (list[i].subs[0].length == 0) {
                cut = i;
                index->alwaysMatch_ = i;
                break;
            }
        }

        struct Keyed {
            uint32_t anchor;
            Member member;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(cut);
        uint32_t scanFirst = std::numeric_limits<uint32_t>::max();
        uint32_t scanLast = 0;
        for (uint32_t i = 0; i < cut; ++i) {
            const SubSignature &sub = list[i].subs[0];
            const uint32_t lo = sub.offset > sub.slack ? sub.offset - sub.slack : 0;
            const uint64_t hiWide = uint64_t{sub.offset} + sub.slack;
            const uint32_t hi = hiWide > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                              : static_cast<uint32_t>(hiWide);
            keyed.push_back({sub.anchor, Member{i, lo, hi, sub.length}});
            scanFirst = std::min(scanFirst, lo);
            scanLast = std::max(scanLast, hi);
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
            if (a.anchor != b.anchor) return a.anchor < b.anchor;
            if (a.member.lo != b.member.lo) return a.member.lo < b.member.lo;
            return a.member.entry < b.member.entry;
        });

        index->members_.reserve(keyed.size());
        std::vector<uint32_t> anchors;
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            if (i == 0 || keyed[i].anchor != keyed[i - 1].anchor) {
                index->bucketStart_.push_back(static_cast<uint32_t>(i));
                anchors.push_back(keyed[i].anchor);
            }
            index->members_.push_back(keyed[i].member);
        }
        index->bucketStart_.push_back(static_cast<uint32_t>(keyed.size()));
        if (keyed.empty()) index->bucketStart_.clear();
        index->scanFirst_ = scanFirst;
        index->scanLast_ = scanLast;

        const std::size_t distinct = anchors.size();
        const uint32_t wordBits = bitsFor(distinct * 16 / 64, kMinFilterWordBits, kMaxFilterWordBits);
        index->filter_.assign(std::size_t{1} << wordBits, 0);
        const uint32_t slotBits = bitsFor(distinct * 2, kMinSlotBits, 31);
        index->slots_.assign(std::size_t{1} << slotBits, Slot{0, 0});
        index->slotShift_ = 32 - slotBits;
        const std::size_t slotMask = index->slots_.size() - 1;
        for (std::size_t b = 0; b < distinct; ++b) {
            const uint32_t anchor = anchors[b];
            index->filter_[filterWord(anchor, index->filter_.size())] |=
                (uint64_t{1} << filterBitA(anchor)) | (uint64_t{1} << filterBitB(anchor));
            std::size_t s = (anchor * kWordHash) >> index->slotShift_;
            while (index->slots_[s].bucket != 0) s = (s + 1) & slotMask;
            index->slots_[s] = Slot{anchor, static_cast<uint32_t>(b + 1)};
        }
        return index;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

uint32_t SignatureIndex::bucketOf(uint32_t anchor) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = (anchor * kWordHash) >> slotShift_;
    for (;;) {
        const Slot &slot = slots_[s];
        if (slot.bucket == 0) return kNone;
        if (slot.anchor == anchor) return slot.bucket - 1;
        s = (s + 1) & mask;
    }
}

// What one search has found so far: the candidates and the cursors of the
// buckets whose anchors occurred.
struct SignatureIndex::Search {
    std::vector<uint32_t> candidates;  // list positions
    Cursors cursors;
};

void SignatureIndex::visit(uint32_t anchor, uint32_t position, uint32_t length, Search &search) const {
    const uint32_t b = bucketOf(anchor);
    if (b == kNone) return;  // the filter let it through, no entry has it
    const uint32_t end = bucketStart_[b + 1];
    uint32_t &cursor = search.cursors.of(b, bucketStart_[b]);
    while (cursor < end && members_[cursor].lo <= position) {
        const Member &m = members_[cursor++];
        // Window end for this span: offset + slack, but no further than
        // where the pattern still fits.
        if (m.length <= length && position <= std::min(m.hi, length - m.length)) search.candidates.push_back(m.entry);
    }
}

const SignatureEntry *SignatureIndex::findFirst(const uint8_t *span, uint32_t length, const SignatureList &list) const {
    if (span == nullptr || length == 0) return nullptr;
    const SignatureEntry *fallback = alwaysMatch_ == kNone ? nullptr : &list[alwaysMatch_];
    // The anchor is always compared over four bytes.
    if (members_.empty() || length < 4) return fallback;
    const uint32_t last = std::min(length - 4, scanLast_);
    if (scanFirst_ > last) return fallback;

    Search search;
    // The hot loop: one load of the span, one of the filter per position.
    const uint64_t *const filter = filter_.data();
    const uint64_t words = filter_.size();
    for (uint32_t p = scanFirst_; p <= last; ++p) {
        const uint32_t v = le32(span + p);
        const uint64_t word = filter[filterWord(v, words)];
        if (((word >> filterBitA(v)) & 1u) != 0 && ((word >> filterBitB(v)) & 1u) != 0) visit(v, p, length, search);
    }

    // Each entry is handed over once, so there are no repeats to remove.
    std::vector<uint32_t> &candidates = search.candidates;
    std::sort(candidates.begin(), candidates.end());
    for (const uint32_t c : candidates) {
        const SignatureEntry &entry = list[c];
        if (entryMatches(span, length, entry)) return &entry;
    }
    return fallback;
}

std::size_t SignatureIndex::memoryBytes() const {
    return sizeof(*this) + filter_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(Slot) +
           bucketStart_.capacity() * sizeof(uint32_t) + members_.capacity() * sizeof(Member);
}

}  // namespace varnoq
