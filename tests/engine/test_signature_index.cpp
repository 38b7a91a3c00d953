// The anchor index of a signature group against the walk over every entry:
// the same entry for every span (randomised databases and spans built so
// that anchors collide and windows overlap), the cases where the order of
// windows and the order of entries disagree, and how the engine builds and
// drops its indexes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/byte_buffer.h"
#include "engine/signatures/signature_match.h"
#include "engine/signatures/signature_format.h"
#include "engine/signatures/signature_index.h"

using varnoq::findFirstMatchLinear;
using varnoq::ScanContext;
using varnoq::SignatureDatabase;
using varnoq::matchSignatures;
using varnoq::SignatureEntry;
using varnoq::SignatureIndex;
using varnoq::SignatureList;
using varnoq::SubSignature;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A sub-signature over span[at, at + length): anchor = the four span bytes
// at `at` (they may run past the pattern), CRC of the pattern.
SubSignature subAt(const Bytes &span, uint32_t at, uint16_t length, uint32_t offset, uint16_t slack) {
    SubSignature s;
    s.offset = offset;
    s.slack = slack;
    s.length = length;
    if (at + 4u <= span.size()) s.anchor = varnoq::le32(span.data() + at);
    if (at + length <= span.size()) s.crc = static_cast<uint32_t>(crc32(0, span.data() + at, length));
    return s;
}

SignatureEntry entryOf(uint32_t identifier, std::initializer_list<SubSignature> subs) {
    SignatureEntry e;
    e.identifier = identifier;
    std::size_t i = 0;
    for (const SubSignature &s : subs) e.subs[i++] = s;
    return e;
}

// Position in the list of the entry found, or -1.
long indexOf(const SignatureEntry *hit, const SignatureList &list) {
    return hit == nullptr ? -1 : static_cast<long>(hit - list.data());
}

void expectSameAnswer(const SignatureList &list, const SignatureIndex &index, const Bytes &span) {
    const auto length = static_cast<uint32_t>(span.size());
    const uint8_t *bytes = span.empty() ? nullptr : span.data();
    ASSERT_EQ(indexOf(index.findFirst(bytes, length, list), list),
              indexOf(findFirstMatchLinear(bytes, length, list), list));
}

// ---- randomised comparison ----

struct RandomCase {
    uint32_t entries;
    uint32_t alphabet;  // span bytes are 'a' .. 'a' + alphabet - 1: small means anchors collide
    uint32_t spanMax;
};

class Randomised {
public:
    explicit Randomised(uint32_t seed) : rng_(seed) {}
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
    bool chance(uint32_t percent) { return pick(0, 99) < percent; }

    Bytes span(uint32_t n, uint32_t alphabet) {
        Bytes s(n);
        for (auto &b : s) b = static_cast<uint8_t>('a' + pick(0, alphabet - 1));
        return s;
    }

    // Sub-signatures taken from the span near where they are expected, so
    // that some match, some fail on the CRC, some fall outside the window.
    SubSignature sub(const Bytes &span) {
        static constexpr uint16_t kSlacks[] = {0, 0, 1, 2, 3, 8, 30, 200, 65535};
        const uint32_t n = static_cast<uint32_t>(span.size());
        const uint32_t at = n == 0 ? 0 : pick(0, n - 1);
        const auto length = static_cast<uint16_t>(pick(1, 12));
        const uint16_t slack = kSlacks[pick(0, std::size(kSlacks) - 1)];
        const int64_t shifted = int64_t{at} + static_cast<int32_t>(pick(0, 16)) - 8;
        const uint32_t offset = shifted < 0 ? 0 : static_cast<uint32_t>(shifted);
        SubSignature s = subAt(span, at, length, offset, slack);
        if (chance(15)) s.crc ^= 0x00010000u;
        if (chance(3)) s.offset = 0xFFFFFFFFu - pick(0, 70000);  // windows at the 32-bit end
        return s;
    }

    SignatureList list(const Bytes &span, uint32_t entries) {
        SignatureList list;
        for (uint32_t i = 0; i < entries; ++i) {
            SignatureEntry e;
            e.identifier = i;
            if (chance(2)) {
                list.push_back(e);  // first sub-signature empty: matches every span
                continue;
            }
            const uint32_t subs = pick(1, 3);
            for (uint32_t k = 0; k < subs; ++k) e.subs[k] = sub(span);
            list.push_back(e);
        }
        return list;
    }

    // The span itself and variations of it: cut, extended, bytes changed.
    std::vector<Bytes> variants(const Bytes &span, uint32_t alphabet) {
        std::vector<Bytes> out{span};
        const uint32_t n = static_cast<uint32_t>(span.size());
        for (uint32_t cut : {0u, 1u, 3u, 4u, 5u, n / 2, n > 0 ? n - 1 : 0u})
            if (cut <= n) out.emplace_back(span.begin(), span.begin() + cut);
        Bytes longer = span;
        const Bytes tail = this->span(pick(1, 40), alphabet);
        longer.insert(longer.end(), tail.begin(), tail.end());
        out.push_back(longer);
        Bytes changed = span;
        for (uint32_t k = 0; k < 4 && n > 0; ++k) changed[pick(0, n - 1)] ^= 0x01;
        out.push_back(changed);
        return out;
    }

private:
    std::mt19937 rng_;
};

TEST(SignatureIndex, AgreesWithTheLinearWalkOnRandomisedDatabases) {
    const RandomCase cases[] = {
        {1, 2, 40}, {5, 2, 60}, {40, 2, 120}, {40, 3, 300}, {300, 2, 200}, {300, 4, 600}, {2000, 3, 1500},
    };
    uint32_t seed = 1;
    for (const RandomCase &c : cases) {
        for (int round = 0; round < 60; ++round) {
            Randomised r(seed++);
            const Bytes base = r.span(r.pick(0, c.spanMax), c.alphabet);
            const SignatureList list = r.list(base, c.entries);
            const auto index = SignatureIndex::build(list);
            ASSERT_NE(index, nullptr);
            ASSERT_TRUE(index->covers(list));
            SCOPED_TRACE("entries " + std::to_string(c.entries) + " seed " + std::to_string(seed - 1));
            for (const Bytes &span : r.variants(base, c.alphabet)) expectSameAnswer(list, *index, span);
            // A span of another draw: mostly misses, some anchor collisions.
            expectSameAnswer(list, *index, r.span(r.pick(0, c.spanMax), c.alphabet));
        }
    }
}

// ---- where window order and entry order disagree ----

TEST(SignatureIndex, ReportsTheFirstEntryInListOrderNotTheFirstOccurrence) {
    // Both entries share one anchor. Entry 0's window lies late in the
    // span, entry 1's early, so the slide meets entry 1's occurrence first.
    Bytes span = bytesOf(std::string(200, '.'));
    std::memcpy(span.data() + 5, "KEY-early", 9);
    std::memcpy(span.data() + 150, "KEY-late!", 9);
    const SubSignature late = subAt(span, 150, 9, 150, 10);
    const SubSignature early = subAt(span, 5, 9, 5, 3);
    ASSERT_EQ(late.anchor, early.anchor);

    SubSignature lateWrongCrc = late;
    lateWrongCrc.crc ^= 1;
    struct Case {
        SignatureList list;
        long expected;
    };
    const Case cases[] = {
        {SignatureList{entryOf(0, {late}), entryOf(1, {early})}, 0},
        {SignatureList{entryOf(0, {lateWrongCrc}), entryOf(1, {early})}, 1},
        {SignatureList{entryOf(0, {early}), entryOf(1, {late})}, 0},
        // The second sub-signature of entry 0 fails: entry 1 is reported.
        {SignatureList{entryOf(0, {late, lateWrongCrc}), entryOf(1, {early, late})}, 1},
    };
    for (const Case &c : cases) {
        const auto index = SignatureIndex::build(c.list);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(indexOf(index->findFirst(span.data(), 200, c.list), c.list), c.expected);
        expectSameAnswer(c.list, *index, span);
    }
}

TEST(SignatureIndex, AnchorOutsideTheWindowIsNoCandidate) {
    Bytes span = bytesOf(std::string(120, '-'));
    std::memcpy(span.data() + 10, "ABCDpattern", 11);
    std::memcpy(span.data() + 100, "ABCDpattern", 11);
    // Windows [40, 60] and [0, 9]: the anchor occurs before, between and
    // after them but never inside.
    const SubSignature between = subAt(span, 10, 11, 50, 10);
    const SubSignature before = subAt(span, 10, 11, 0, 9);
    const SubSignature inside = subAt(span, 100, 11, 95, 5);
    const SignatureList list{entryOf(0, {between}), entryOf(1, {before}), entryOf(2, {inside})};
    const auto index = SignatureIndex::build(list);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(indexOf(index->findFirst(span.data(), 120, list), list), 2);
    expectSameAnswer(list, *index, span);
}

TEST(SignatureIndex, EntryWithEmptyFirstSubSignatureEndsTheSearch) {
    Bytes span = bytesOf("....MATCH-HERE....");
    const SubSignature hit = subAt(span, 4, 10, 4, 0);
    SubSignature miss = hit;
    miss.crc ^= 1;
    const SignatureEntry always = entryOf(9, {});
    struct Case {
        SignatureList list;
        long expected;
    };
    const Case cases[] = {
        {SignatureList{entryOf(0, {miss}), always, entryOf(2, {hit})}, 1},
        {SignatureList{entryOf(0, {hit}), always, entryOf(2, {hit})}, 0},
        {SignatureList{always, entryOf(1, {hit})}, 0},
        {SignatureList{entryOf(0, {miss}), entryOf(1, {miss})}, -1},
    };
    for (const Case &c : cases) {
        const auto index = SignatureIndex::build(c.list);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(indexOf(index->findFirst(span.data(), static_cast<uint32_t>(span.size()), c.list), c.list),
                  c.expected);
        // Spans of 1 to 3 bytes: no anchor fits, only the empty entry matches.
        for (uint32_t n = 1; n <= 3; ++n) {
            EXPECT_EQ(indexOf(index->findFirst(span.data(), n, c.list), c.list),
                      indexOf(findFirstMatchLinear(span.data(), n, c.list), c.list));
        }
        EXPECT_EQ(index->findFirst(span.data(), 0, c.list), nullptr);
        EXPECT_EQ(index->findFirst(nullptr, 5, c.list), nullptr);
    }
}

TEST(SignatureIndex, ShortPatternNeedsFourBytesOfSpanForItsAnchor) {
    // A two-byte pattern whose anchor runs two bytes past it: at the very
    // end of the span the anchor does not fit, so it never matches there.
    const Bytes full = bytesOf("xxxxxxQRst");
    const SubSignature sub = subAt(full, 6, 2, 6, 2);
    const SignatureList list{entryOf(0, {sub})};
    const auto index = SignatureIndex::build(list);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(indexOf(index->findFirst(full.data(), 10, list), list), 0);
    EXPECT_EQ(indexOf(index->findFirst(full.data(), 9, list), list), -1);
    EXPECT_EQ(indexOf(index->findFirst(full.data(), 8, list), list), -1);
    expectSameAnswer(list, *index, Bytes(full.begin(), full.begin() + 8));
}

TEST(SignatureIndex, OnlyCoversTheListItWasBuiltOver) {
    const Bytes span = bytesOf("ABCDEFGH");
    SignatureList list{entryOf(0, {subAt(span, 0, 8, 0, 0)})};
    const auto index = SignatureIndex::build(list);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->covers(list));
    const SignatureList copy = list;
    EXPECT_FALSE(index->covers(copy));
    list.reserve(16);
    list.push_back(entryOf(1, {}));
    EXPECT_FALSE(index->covers(list));
    EXPECT_GT(index->memoryBytes(), 0u);
}

// ---- through the engine ----

std::array<uint8_t, 56> recordOf(uint8_t group, std::initializer_list<SubSignature> subs) {
    std::array<uint8_t, 56> record{};
    record[varnoq::sigfile::kRecordGroupOffset] = group;
    std::size_t i = 0;
    for (const SubSignature &s : subs)
        varnoq::sigfile::encodeSubSignature(
            s, record.data() + varnoq::sigfile::kRecordSubsOffset + varnoq::sigfile::kSubSignatureSize * i++);
    return record;
}

TEST(SignatureIndex, EngineIndexesItsGroupsAndMatchingUsesThem) {
    Randomised r(77);
    const Bytes span = r.span(400, 3);
    SignatureDatabase engine;
    char name[64] = "Virus.Test";
    constexpr uint8_t kGroup = 6;
    for (int i = 0; i < 500; ++i) {
        const std::array<uint8_t, 56> record = recordOf(kGroup, {r.sub(span), r.sub(span)});
        ASSERT_EQ(engine.addEntry(record.data(), name, kGroup), 0);
    }
    const std::array<uint8_t, 56> single = recordOf(2, {r.sub(span)});
    ASSERT_EQ(engine.addEntry(single.data(), name, 2), 0);
    engine.buildIndexes();
    const SignatureList &group = engine.group(kGroup);
    ASSERT_NE(group.index, nullptr);
    EXPECT_TRUE(group.index->covers(group));
    // A group of one entry is walked: no index.
    EXPECT_EQ(engine.group(2).index, nullptr);

    for (const Bytes &s : r.variants(span, 3)) {
        const SignatureEntry *expected = findFirstMatchLinear(s.empty() ? nullptr : s.data(),
                                                              static_cast<uint32_t>(s.size()), group);
        ScanContext context;
        const int found = matchSignatures(s.empty() ? nullptr : s.data(), static_cast<uint32_t>(s.size()),
                                                   &group, context);
        EXPECT_EQ(found, expected != nullptr ? 1 : 0);
        if (expected != nullptr) {
            EXPECT_EQ(context.virusId, varnoq::kVirusIdBase + expected->identifier);
        }
    }

    // An entry added after the build drops that group's index; matching
    // walks the list until the next build, and finds the new entry.
    const std::array<uint8_t, 56> always = recordOf(kGroup, {});
    ASSERT_EQ(engine.addEntry(always.data(), name, kGroup), 0);
    EXPECT_EQ(engine.group(kGroup).index, nullptr);
    const Bytes miss = bytesOf(std::string(50, 'z'));
    ScanContext context;
    EXPECT_EQ(matchSignatures(miss.data(), 50, &engine.group(kGroup), context), 1);
    EXPECT_EQ(context.virusId, varnoq::kVirusIdBase + 501u);

    engine.unload();
    EXPECT_EQ(engine.group(kGroup).index, nullptr);
}

}  // namespace
