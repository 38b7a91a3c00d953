// Signature matching: the candidate window, the anchor and CRC checks, entry
// order and what a match writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "engine/signatures/signature_match.h"
#include "testing/signature_writer.h"

using varnoq::CandidateWindow;
using varnoq::ScanContext;
using varnoq::matchSignatures;
using varnoq::SignatureEntry;
using varnoq::SignatureList;
using varnoq::SubSignature;
using varnoq::test::patternSub;

namespace {

// `tried` holds both ends inclusive; nullopt means that no position is left to try.
struct WindowCase {
    uint32_t offset;
    uint16_t slack;
    uint16_t length;
    uint32_t span;
    std::optional<std::pair<uint32_t, uint32_t>> tried;  // first and last position, or none
};

// The window runs from offset - slack, or 0 when the slack is larger, to the smaller of offset +
// slack and span - length. For offset 145, slack 10, length 8 and span 150 that is 135 to min(155,
// 142) = 142. It is empty when the pattern is longer than the span or the start lies past that
// last position: offset 200 starts at 190, beyond 142.
TEST(CandidateWindow, PositionsTried) {
    const WindowCase cases[] = {
        {100, 0, 20, 120, {{100, 100}}},
        {100, 0, 20, 119, std::nullopt},
        {10, 50, 8, 1000, {{0, 60}}},
        {0, 5, 16, 16, {{0, 0}}},
        {0, 5, 16, 15, std::nullopt},
        {5, 5, 4, 100, {{0, 10}}},            // offset == slack: starts at 0
        {6, 5, 4, 100, {{1, 11}}},
        {0, 65535, 38, 100, {{0, 62}}},       // span shorter than offset + slack
        {0, 65535, 38, 38, {{0, 0}}},
        {0, 65535, 38, 37, std::nullopt},
        {200, 10, 8, 150, std::nullopt},      // window beyond the span
        {145, 10, 8, 150, {{135, 142}}},      // window cut at the span's end
        // 32-bit sums would wrap here.
        {0xFFFFFFFFu, 65535, 65535, 0xFFFFFFFFu, {{0xFFFF0000u, 0xFFFF0000u}}},
        {0xFFFFFFFFu, 0, 4, 0xFFFFFFFFu, std::nullopt},
        {0xFFFFFFF0u, 65535, 65535, 0xFFFFFFFFu, {{0xFFFEFFF1u, 0xFFFF0000u}}},
        {4000000000u, 65535, 100, 1000, std::nullopt},
    };
    for (const WindowCase &c : cases) {
        // Anchor and CRC stay 0: the expected positions follow from offset, slack, length and span
        // size alone.
        const SubSignature sub{c.offset, 0, c.slack, c.length, 0};
        const CandidateWindow w = varnoq::candidateWindow(sub, c.span);
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.slack) + "/" + std::to_string(c.length) +
                     " on " + std::to_string(c.span));
        ASSERT_EQ(!w.empty, c.tried.has_value());
        if (c.tried) {
            EXPECT_EQ(w.first, c.tried->first);
            EXPECT_EQ(w.last, c.tried->second);
        }
    }
}

// Slots after the given sub-signatures keep their default length of 0, which ends the entry there.
// strncpy gets one byte less than the array holds, so a longer name is cut and the last byte is
// never written.
SignatureEntry entryWith(uint32_t identifier, const char *name, std::initializer_list<SubSignature> subs) {
    SignatureEntry e;
    e.identifier = identifier;
    std::size_t i = 0;
    for (const SubSignature &s : subs) e.subs[i++] = s;
    std::strncpy(e.name.data(), name, e.name.size() - 1);
    return e;
}

// The name buffer starts as 0xAA, which no test name contains, so bytes that matching wrote, zero
// padding included, differ from bytes it left alone. The context lives on between calls of match()
// in one test: a field set by one match is still set at the next.
class Matching : public ::testing::Test {
protected:
    void SetUp() override {
        name_.fill(static_cast<char>(0xAA));
        context_.nameOut = name_.data();
    }
    int match(const std::string &span, const SignatureList &list) {
        return matchSignatures(reinterpret_cast<const uint8_t *>(span.data()),
                                        static_cast<uint32_t>(span.size()), &list, context_);
    }
    std::array<char, 64> name_{};
    ScanContext context_;
};

TEST_F(Matching, PatternIsFoundExactlyAtThePositionsOfTheWindow) {
    const std::string pattern = "WXYZ-PATTERN";
    struct Case {
        uint32_t offset;
        uint16_t slack;
        std::size_t span;
    };
    // Windows for the 12-byte pattern, in order: 40 to 40, 33 to 47, 0 to 13, 0 to 78 (cut at 90 -
    // 12) and 50 to 83 (cut at 95 - 12).
    for (const Case &c : {Case{40, 0, 100}, Case{40, 7, 100}, Case{3, 10, 60}, Case{0, 65535, 90}, Case{80, 30, 95}}) {
        const SubSignature sub = patternSub(pattern, c.offset, c.slack);
        const CandidateWindow w = varnoq::candidateWindow(sub, static_cast<uint32_t>(c.span));
        const SignatureList list{entryWith(1, "Virus.Test", {sub})};
        for (std::size_t p = 0; p + pattern.size() <= c.span; ++p) {
            // The filler byte does not occur in the pattern, so p is the only place where it can
            // match.
            std::string span(c.span, '.');
            span.replace(p, pattern.size(), pattern);
            context_ = ScanContext{};
            context_.nameOut = name_.data();
            const bool inside = !w.empty && p >= w.first && p <= w.last;
            EXPECT_EQ(match(span, list), inside ? 1 : 0)
                << "offset " << c.offset << " slack " << c.slack << " span " << c.span << " at " << p;
        }
    }
}

TEST_F(Matching, AnchorAndCrcMustBothAgree) {
    const std::string span = "....ANCHORED-PATTERN....";
    SubSignature good = patternSub("ANCHORED-PATTERN", 4, 0);
    SubSignature wrongCrc = good;
    wrongCrc.crc ^= 1;
    SubSignature wrongAnchor = good;
    // Flips one bit in the top byte of the little-endian anchor, the pattern's fourth byte. The
    // CRC stays right, so only the anchor comparison can refuse this entry.
    wrongAnchor.anchor ^= 0x01000000;
    EXPECT_EQ(match(span, {entryWith(0, "A", {wrongCrc})}), 0);
    EXPECT_EQ(match(span, {entryWith(0, "A", {wrongAnchor})}), 0);
    EXPECT_EQ(context_.detected, 0);
    EXPECT_EQ(match(span, {entryWith(0, "A", {good})}), 1);
}

TEST_F(Matching, ShortPatternNeedsFourBytesOfSpanForItsAnchor) {
    // A 2-byte pattern "AB" whose anchor is the four bytes "ABCD".
    const uint8_t ab[] = {'A', 'B'};
    // The slack lets the window reach every position where two bytes fit. In "xxABCD" the anchor
    // at 2 ends at 6 and fits; in "xxxxAB" the one at 4 would need 8 bytes of span, in "xxABC" the
    // one at 2 would need 6 of 5.
    SubSignature sub{0, 0, 100, 2, 0};
    sub.anchor = 0x44434241;
    sub.crc = static_cast<uint32_t>(::crc32(0, ab, 2));
    const SignatureList list{entryWith(0, "Short", {sub})};
    EXPECT_EQ(match("xxABCD", list), 1);
    EXPECT_EQ(match("xxxxAB", list), 0);  // the pattern is there, but not four bytes
    EXPECT_EQ(match("xxABC", list), 0);
}

TEST_F(Matching, EverySubSignatureMustMatchInItsOwnWindowFromTheSpanStart) {
    const SubSignature head = patternSub("HEAD", 0, 0);
    const SubSignature tail = patternSub("TAIL", 10, 0);
    const SignatureList list{entryWith(0, "Two", {head, tail})};
    EXPECT_EQ(match("HEAD......TAIL", list), 1);
    // 10 bytes after the start, not after the first pattern.
    EXPECT_EQ(match("HEAD..........TAIL", list), 0);
    // The tail still lies in its window, but one failed sub-signature is enough to refuse the
    // entry.
    EXPECT_EQ(match("XEAD......TAIL", list), 0);
}

// The first entry passes its first sub-signature and fails on the second, and nothing of that
// partial match may show in the result. Virus.Third would match too, with a pattern that comes
// earlier in the span, but list order decides.
TEST_F(Matching, FailedEntryMovesOnAndTheFirstMatchingEntryWins) {
    const SubSignature a = patternSub("AAAA-PATTERN", 0, 100);
    const SubSignature missing = patternSub("NOT-IN-SPAN", 0, 100);
    const SubSignature b = patternSub("BBBB-PATTERN", 0, 100);
    const SignatureList list{
        entryWith(3, "Virus.First.Half", {a, missing}),
        entryWith(5, "Virus.Second", {b}),
        entryWith(6, "Virus.Third", {a}),
    };
    ASSERT_EQ(match("..AAAA-PATTERN..BBBB-PATTERN..", list), 1);
    EXPECT_EQ(context_.detected, 1);
    // Built from the entry's identifier, 5, not from its position in the list, 1.
    EXPECT_EQ(context_.virusId, varnoq::kVirusIdBase + 5);
    EXPECT_STREQ(name_.data(), "Virus.Second");
    for (std::size_t i = std::strlen("Virus.Second"); i < name_.size(); ++i) ASSERT_EQ(name_[i], 0) << i;
}

TEST_F(Matching, MatchWritesOnlyDetectedIdAndName) {
    context_.cleaned = 7;
    context_.scanFlags = 0x1234;
    context_.cleanRequested = 1;
    const std::string longName(63, 'L');
    const SignatureList list{entryWith(0xFFFFFFFFu, longName.c_str(), {patternSub("ABCDEFG", 0, 0)})};
    ASSERT_EQ(match("ABCDEFG", list), 1);
    // Adding 0xFFFFFFFF modulo 2^32 is subtracting 1, so the result is the base 0x11000000 less
    // one.
    EXPECT_EQ(context_.virusId, 0x10FFFFFFu);  // 32-bit addition
    EXPECT_EQ(context_.cleaned, 7);
    EXPECT_EQ(context_.scanFlags, 0x1234u);
    EXPECT_EQ(context_.cleanRequested, 1u);
    EXPECT_EQ(std::string(name_.data()), longName);
    EXPECT_EQ(name_[63], 0);
}

TEST_F(Matching, LengthZeroEndsTheEntryAsAMatch) {
    const SignatureList empty{entryWith(2, "Catch.All", {})};
    EXPECT_EQ(match("x", empty), 1);
    // Sub-signatures after one of length 0 are not looked at.
    const SignatureList stop{
        entryWith(2, "Stop", {patternSub("HEAD", 0, 0), SubSignature{}, patternSub("NONE", 0, 0)})};
    // The third sub-signature could not match, since offset 0 holds HEAD; the result 1 shows that
    // the walk stopped at the empty one.
    EXPECT_EQ(match("HEAD", stop), 1);
}

TEST_F(Matching, NothingToMatchLeavesTheContextUntouched) {
    // This entry matches any span that has bytes, so the 0 for a null or empty span comes from the
    // arguments, not from a failed comparison.
    const SignatureList list{entryWith(1, "Catch.All", {})};
    const SignatureList none;
    const std::string span = "some bytes";
    const auto *bytes = reinterpret_cast<const uint8_t *>(span.data());
    EXPECT_EQ(matchSignatures(bytes, 0, &list, context_), 0);
    EXPECT_EQ(matchSignatures(nullptr, 10, &list, context_), 0);
    EXPECT_EQ(matchSignatures(bytes, 10, nullptr, context_), 0);
    EXPECT_EQ(matchSignatures(bytes, 10, &none, context_), 0);
    // Here the search does run: six bytes in a span of ten leave positions 0 to 4, and none holds
    // the pattern.
    EXPECT_EQ(match(span, {entryWith(1, "X", {patternSub("ABSENT", 0, 1000)})}), 0);
    EXPECT_EQ(context_.detected, 0);
    EXPECT_EQ(context_.virusId, 0u);
    for (char c : name_) ASSERT_EQ(c, static_cast<char>(0xAA));
}

}  // namespace
