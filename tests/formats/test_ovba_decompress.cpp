// MS-OVBA 2.4.1 decompression of module sources, checked against the
// fixture compressor and hand-written token streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/vba/vba_project.h"
#include "testing/ovba_compressor.h"

namespace varnoq {
namespace {

using test::compressOvba;
using test::OvbaOptions;
using test::OvbaTokenWriter;

std::vector<uint8_t> sampleText(std::size_t n, uint32_t seed) {
    // VBA-like text with repeats (copy tokens) and some noise (literals).
    static const std::string words[] = {"Sub ", "End Sub\r\n", "Dim x As Integer\r\n", "MsgBox \"", "x = x + 1\r\n",
                                        "Attribute VB_Name = \"Module1\"\r\n"};
    std::vector<uint8_t> out;
    uint32_t s = seed;
    while (out.size() < n) {
        s = s * 1103515245u + 12345u;
        if ((s >> 16) % 4 == 0) out.push_back(static_cast<uint8_t>('A' + (s >> 20) % 26));
        else for (char c : words[(s >> 18) % 6]) out.push_back(static_cast<uint8_t>(c));
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> decode(const std::vector<uint8_t> &container, uint32_t offset = 0) {
    auto r = decompressModuleSource(container.data(), static_cast<uint32_t>(container.size()), offset);
    if (!r) return {};
    return std::vector<uint8_t>(r->data(), r->data() + r->length());
}

bool decodes(const std::vector<uint8_t> &container) {
    return decompressModuleSource(container.data(), static_cast<uint32_t>(container.size()), 0).has_value();
}

struct RoundTrip {
    const char *name;
    std::size_t size;
    OvbaOptions options;
};

class OvbaRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(OvbaRoundTrip, DecodesWhatTheCompressorWrote) {
    const auto &p = GetParam();
    const auto text = sampleText(p.size, static_cast<uint32_t>(p.size));
    const auto container = compressOvba(text.data(), text.size(), p.options);
    auto expected = text;
    if (p.options.rawChunks && p.options.padLastRawChunk) expected.resize((text.size() + 4095) / 4096 * 4096, 0);
    EXPECT_EQ(decode(container), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OvbaRoundTrip,
    ::testing::Values(RoundTrip{"one", 1, {}}, RoundTrip{"small", 300, {}}, RoundTrip{"chunkMinus1", 4095, {}},
                      RoundTrip{"chunk", 4096, {}}, RoundTrip{"chunkPlus1", 4097, {}},
                      RoundTrip{"twoChunks", 8192, {}}, RoundTrip{"large", 70000, {}},
                      RoundTrip{"rawChunk", 4096, {true, true, false}},
                      RoundTrip{"rawTwoChunks", 8192, {true, true, false}},
                      RoundTrip{"rawPadded", 5000, {true, true, false}},
                      RoundTrip{"rawEndsWithStream", 5000, {true, false, false}},
                      RoundTrip{"literalsChunk", 4096, {false, true, true}},
                      RoundTrip{"literalsSmall", 1000, {false, true, true}}),
    [](const ::testing::TestParamInfo<RoundTrip> &p) { return std::string(p.param.name); });

TEST(OvbaDecompress, SourceStartsAtTheOffsetAndItsSignatureByteIsNotTested) {
    const auto text = sampleText(5000, 7);
    auto container = compressOvba(text.data(), text.size());
    container[0] = 0x77;  // not the 0x01 signature
    std::vector<uint8_t> module(123, 0xEE);
    module.insert(module.end(), container.begin(), container.end());
    EXPECT_EQ(decode(module, 123), text);
}

TEST(OvbaDecompress, NoTextWithoutOutput) {
    const std::vector<uint8_t> module{0x10, 0x20, 0x01};
    EXPECT_FALSE(decompressModuleSource(module.data(), 3, 3));   // offset at the end
    EXPECT_FALSE(decompressModuleSource(module.data(), 3, 9));   // beyond it
    EXPECT_FALSE(decompressModuleSource(module.data(), 3, 2));   // signature byte only
    EXPECT_FALSE(decompressModuleSource(nullptr, 3, 0));
    OvbaTokenWriter w;
    w.beginChunk();
    w.endChunk();  // a chunk that produces nothing
    EXPECT_FALSE(decodes(w.finish()));
}

TEST(OvbaDecompress, OverlappingCopyRepeatsItsOwnOutput) {
    OvbaTokenWriter w;
    w.beginChunk();
    w.literal('a');
    w.literal('b');
    w.copy(2, 9);  // "ababababa", reading bytes it writes itself
    w.literal('!');
    EXPECT_EQ(decode(w.finish()), std::vector<uint8_t>({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', '!'}));
}

// After `produced` literals, a copy back to the chunk's first byte with the
// longest length the bit split allows: a decoder that chose the split at
// the wrong threshold reads another distance and length.
TEST(OvbaDecompress, CopyTokenBitSplitFollowsTheChunkOutput) {
    for (std::size_t produced : {1u, 16u, 17u, 32u, 33u, 64u, 65u, 128u, 129u, 256u, 257u, 512u, 513u, 1024u,
                                 1025u, 2048u, 2049u, 3000u}) {
        SCOPED_TRACE(produced);
        const uint32_t lengthBits = 16 - OvbaTokenWriter::offsetBits(produced);
        const uint32_t length = (1u << lengthBits) + 2;
        OvbaTokenWriter w;
        w.beginChunk();
        std::vector<uint8_t> expected;
        for (std::size_t i = 0; i < produced; ++i) {
            const auto b = static_cast<uint8_t>(i * 37 + i / 251);
            w.literal(b);
            expected.push_back(b);
        }
        w.copy(static_cast<uint32_t>(produced), length);
        for (uint32_t k = 0; k < length; ++k) expected.push_back(expected[expected.size() - produced]);
        EXPECT_EQ(decode(w.finish()), expected);
    }
    // The thresholds themselves: 12 length bits up to 16 bytes, 4 above 2,048.
    EXPECT_EQ(OvbaTokenWriter::offsetBits(16), 4u);
    EXPECT_EQ(OvbaTokenWriter::offsetBits(17), 5u);
    EXPECT_EQ(OvbaTokenWriter::offsetBits(2048), 11u);
    EXPECT_EQ(OvbaTokenWriter::offsetBits(2049), 12u);
}

TEST(OvbaDecompress, CutOffTokenOrHeaderGivesNoText) {
    OvbaTokenWriter w;
    w.beginChunk();
    for (char c : std::string("abcdefg")) w.literal(static_cast<uint8_t>(c));
    w.copy(7, 7);
    auto container = w.finish();
    ASSERT_EQ(decode(container).size(), 14u);
    container.pop_back();  // the copy token loses its high byte
    EXPECT_FALSE(decodes(container));

    const auto text = sampleText(4096, 3);
    auto two = compressOvba(text.data(), text.size());
    two.push_back(0xB0);  // one byte of a second chunk header
    EXPECT_FALSE(decodes(two));
}

TEST(OvbaDecompress, ChunkEndingEarlyWithTheStreamKeepsItsOutput) {
    OvbaTokenWriter w;
    w.beginChunk();
    for (char c : std::string("Attribute VB_Name")) w.literal(static_cast<uint8_t>(c));
    w.copy(8, 4);
    // The header claims the largest chunk; the stream ends after the tokens.
    w.endChunk(0xBFFF);
    const auto out = decode(w.finish());
    EXPECT_EQ(std::string(out.begin(), out.end()), "Attribute VB_Name VB_");
}

TEST(OvbaDecompress, CopyBeforeTheChunkStartRejectsTheText) {
    // At the very start of the first chunk.
    OvbaTokenWriter first;
    first.beginChunk();
    first.token(0x0000);  // distance 1 with nothing produced
    EXPECT_FALSE(decodes(first.finish()));

    // In the second chunk, back into the first chunk's output.
    const auto text = sampleText(4096, 9);
    OvbaTokenWriter w;
    w.rawChunk(text.data(), text.size());
    w.beginChunk();
    w.literal('x');
    w.token(static_cast<uint16_t>((3u - 1) << 12));  // distance 3 > 1 produced
    EXPECT_FALSE(decodes(w.finish()));
}

TEST(OvbaDecompress, OutputAboveTheCapIsNoText) {
    // One chunk that expands a single byte into 4,099 bytes.
    OvbaTokenWriter w;
    w.beginChunk();
    w.literal('z');
    w.copy(1, 4098);
    const auto container = w.finish();
    const auto n = static_cast<uint32_t>(container.size());
    EXPECT_TRUE(decompressModuleSource(container.data(), n, 0, 4099));
    EXPECT_FALSE(decompressModuleSource(container.data(), n, 0, 4098));

    const auto text = sampleText(8192, 5);
    const auto two = compressOvba(text.data(), text.size());
    const auto m = static_cast<uint32_t>(two.size());
    EXPECT_TRUE(decompressModuleSource(two.data(), m, 0, 8192));
    EXPECT_FALSE(decompressModuleSource(two.data(), m, 0, 8191));  // the second chunk passes it
}

TEST(OvbaDecompress, TruncationsNeverReadPastTheStream) {
    // Every prefix of a valid container decodes or gives no text; run
    // under the sanitizers this shows the reads stay bounded.
    const auto text = sampleText(9000, 11);
    const auto container = compressOvba(text.data(), text.size());
    std::size_t decoded = 0;
    for (std::size_t n = 0; n <= container.size(); n += 7) {
        std::vector<uint8_t> prefix(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = decompressModuleSource(prefix.data(), static_cast<uint32_t>(n), 0);
        if (!r) continue;
        ++decoded;
        ASSERT_LE(r->length(), text.size());
        EXPECT_TRUE(std::equal(r->data(), r->data() + r->length(), text.begin()));
    }
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace varnoq
