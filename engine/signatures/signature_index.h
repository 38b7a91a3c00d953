// An index over the entries of one signature group that finds the first
// entry matching a span without testing every entry: an entry can only
// match where the anchor of its first sub-signature occurs inside that
// sub-signature's window, so one pass over the span's four-byte windows,
// looked up in a table of the first anchors, yields the few entries worth
// testing. They are then tested in file order with the same test as the
// walk over all entries, so the reported entry is the same one.
//
// Built once after loading and never changed afterwards: any number of
// threads may search one index at the same time. Searching allocates only
// for spans in which anchors of the group occur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/signatures/signature_database.h"

namespace varnoq {

class SignatureIndex {
public:
    // Groups with fewer entries are matched by walking them (faster there).
    static constexpr std::size_t kWorthwhileEntries = 4;

    // The index over `list` as it is now, or null when there is no memory
    // for it (matching then walks the list; the answers are the same).
    static std::shared_ptr<const SignatureIndex> build(const SignatureList &list);

    // True while `list` is the one the index was built over, unchanged in
    // place and length (a copy, or a list that grew, is walked instead).
    bool covers(const SignatureList &list) const { return list.data() == entries_ && list.size() == count_; }

    // The first entry of `list` (in list order) that matches the span, or
    // null: the same entry as findFirstMatchLinear. `list` must be covered.
    const SignatureEntry *findFirst(const uint8_t *span, uint32_t length, const SignatureList &list) const;

    // Bytes the index holds (tables, filter, members), for the benchmarks.
    std::size_t memoryBytes() const;
    // Entries reached through anchors (those before the first entry that
    // matches every span), and their distinct first anchors.
    std::size_t indexedEntries() const { return members_.size(); }
    std::size_t distinctAnchors() const { return bucketStart_.empty() ? 0 : bucketStart_.size() - 1; }

    SignatureIndex(const SignatureIndex &) = delete;
    SignatureIndex &operator=(const SignatureIndex &) = delete;
    SignatureIndex() = default;

private:
    // One indexed entry: its position in the list and its first
    // sub-signature's window bounds (hi saturated at 32 bits: a span is
    // never longer, so the cut changes nothing).
    struct Member {
        uint32_t entry;
        uint32_t lo;      // offset - slack, at least 0
        uint32_t hi;      // offset + slack
        uint32_t length;  // pattern length, > 0
    };
    struct Slot {
        uint32_t anchor;
        uint32_t bucket;  // bucket number + 1; 0 marks a free slot
    };
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Search;
    uint32_t bucketOf(uint32_t anchor) const;  // kNone when no entry has this first anchor
    // An occurrence of a first anchor at `position`: hands the bucket's
    // entries whose windows start at or before it to the search once.
    void visit(uint32_t anchor, uint32_t position, uint32_t length, Search &search) const;

    const SignatureEntry *entries_ = nullptr;
    std::size_t count_ = 0;
    // The first entry whose first sub-signature is empty: it matches every
    // span of at least one byte, so no later entry can ever be reported
    // and none is indexed. kNone when there is no such entry.
    uint32_t alwaysMatch_ = kNone;
    // Positions any indexed window can reach.
    uint32_t scanFirst_ = 0;
    uint32_t scanLast_ = 0;

    // Two bits per first anchor in one 64-bit word: rejects almost every
    // position of a span with one memory access in a table small enough
    // to stay in the cache.
    std::vector<uint64_t> filter_;
    // Open addressing from first anchor to bucket (linear probing).
    std::vector<Slot> slots_;
    uint32_t slotShift_ = 32;
    // Members grouped by first anchor; inside a bucket ordered by window
    // start, then list position. Bucket b is members_[bucketStart_[b],
    // bucketStart_[b + 1]).
    std::vector<uint32_t> bucketStart_;
    std::vector<Member> members_;
};

// The walk over every entry in list order: the reference the index must
// agree with, and the path for lists without an index.
const SignatureEntry *findFirstMatchLinear(const uint8_t *span, uint32_t length, const SignatureList &list);

}  // namespace varnoq
