// The record cipher: DES through libgcrypt against published vectors, the
// double block and the pad against values computed independently (OpenSSL
// DES-ECB composed by a separate script), and the body scramble.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/signatures/record_cipher.h"

namespace {

using varnoq::DesBlock;
using varnoq::DesCipher;
using varnoq::DesKey;
using varnoq::RecordCipher;
using varnoq::RecordKey;

template <std::size_t N>
std::array<uint8_t, N> hexBytes(const std::string &hex) {
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::vector<uint8_t> hexVector(const std::string &hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

DesBlock textBlock(const char (&s)[9]) {
    DesBlock b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(s[i]);
    return b;
}

struct DesVector {
    const char *key;
    DesBlock plain;
    const char *cipher;
};

TEST(DesCipher, KnownAnswers) {
    // FIPS 81 Appendix B (ECB), the "Now is the time for all " example, and
    // the textbook key 133457799BBCDFF1. The second key differs from the
    // first only in the parity bits, which DES ignores.
    const DesVector vectors[] = {
        {"0123456789ABCDEF", textBlock("Now is t"), "3FA40E8A984D4815"},
        {"0123456789ABCDEF", textBlock("he time "), "6A271787AB8883F9"},
        {"0123456789ABCDEF", textBlock("for all "), "893D51EC4B563B53"},
        {"0022446688AACCEE", textBlock("Now is t"), "3FA40E8A984D4815"},
        {"133457799BBCDFF1", hexBytes<8>("0123456789ABCDEF"), "85E813540F0AB405"},
    };
    for (const DesVector &v : vectors) {
        DesCipher des(hexBytes<8>(v.key));
        ASSERT_TRUE(des.ok()) << v.key;
        DesBlock b = v.plain;
        ASSERT_TRUE(des.encrypt(b.data(), 1));
        EXPECT_EQ(b, hexBytes<8>(v.cipher)) << v.key;
        ASSERT_TRUE(des.decrypt(b.data(), 1));
        EXPECT_EQ(b, v.plain) << v.key;
    }
}

TEST(DesCipher, WeakAndSemiWeakKeysAreRecognisedWithoutParity) {
    EXPECT_TRUE(varnoq::isWeakDesKey(hexBytes<8>("0101010101010101")));
    EXPECT_TRUE(varnoq::isWeakDesKey(hexBytes<8>("0000000000000000")));  // parity bits off
    EXPECT_TRUE(varnoq::isWeakDesKey(hexBytes<8>("1F1F1F1F0E0E0E0E")));
    EXPECT_TRUE(varnoq::isWeakDesKey(hexBytes<8>("E001E001F101F101")));
    EXPECT_TRUE(varnoq::isWeakDesKey(hexBytes<8>("FFE1FFE1FFF0FFF0")));  // FEE0FEE0FEF1FEF1 with parity bits set
    EXPECT_FALSE(varnoq::isWeakDesKey(hexBytes<8>("0123456789ABCDEF")));

    EXPECT_TRUE(varnoq::isUsableRecordKey(varnoq::defaultRecordKey()));
    EXPECT_FALSE(varnoq::isUsableRecordKey(hexBytes<16>("01010101010101010123456789ABCDEF")));
    EXPECT_FALSE(varnoq::isUsableRecordKey(hexBytes<16>("0123456789ABCDEF0022446688AACCEE")));  // equal halves
    // libgcrypt refuses a weak key; the cipher reports it instead of using it.
    EXPECT_FALSE(DesCipher(hexBytes<8>("FEFEFEFEFEFEFEFE")).ok());
}

TEST(RecordCipher, DefaultKeyAndStringAreTheShippedSettings) {
    EXPECT_EQ(varnoq::defaultRecordKey(), hexBytes<16>("5B3E91C7A4D2681F0E7C39B5D6A1842F"));
    EXPECT_EQ(varnoq::defaultRecordKeyString(), "vQz");
    EXPECT_EQ(varnoq::parseRecordKey("5b3e91c7a4d2681f0e7c39b5d6a1842f"), varnoq::defaultRecordKey());
    EXPECT_FALSE(varnoq::parseRecordKey("5B3E91C7A4D2681F0E7C39B5D6A1842"));
    EXPECT_FALSE(varnoq::parseRecordKey("5B3E91C7A4D2681F0E7C39B5D6A1842G"));
}

TEST(RecordCipher, DoubleBlockMatchesAnIndependentComposition) {
    const RecordCipher cipher(hexBytes<16>("5B3E91C7A4D2681F0E7C39B5D6A1842F"));
    ASSERT_TRUE(cipher.ok());
    std::array<uint8_t, 16> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(cipher.encryptDoubleBlock(block));
    EXPECT_EQ(block, hexBytes<16>("cf2ac7a99b4448ab8980bb391baba7c6"));

    const RecordCipher other(hexBytes<16>("0123456789ABCDEF133457799BBCDFF1"));
    std::array<uint8_t, 16> text{};
    const char *plain = "Now is the time ";
    for (std::size_t i = 0; i < 16; ++i) text[i] = static_cast<uint8_t>(plain[i]);
    ASSERT_TRUE(other.encryptDoubleBlock(text));
    EXPECT_EQ(text, hexBytes<16>("dcf63f1c215f0dfbd68d967358acef1d"));
}

TEST(RecordCipher, PadDerivation) {
    const RecordCipher cipher;
    const auto pad = cipher.deriveRecordPad("vQz");
    ASSERT_TRUE(pad);
    EXPECT_EQ(*pad, hexBytes<16>("1e2bd36f092693fdcfb080fa9922fb63"));
    // The same at every derivation, and from a separate cipher object.
    EXPECT_EQ(RecordCipher().deriveRecordPad("vQz"), pad);
    // Only the low seven bits of each character count.
    EXPECT_EQ(cipher.deriveRecordPad("\xF6Qz"), pad);
    EXPECT_NE(cipher.deriveRecordPad("vQy"), pad);
    // No character: one pass over the bare key.
    EXPECT_EQ(cipher.deriveRecordPad(""), hexBytes<16>("0282a6dd495d3d2950a803d1e618224d"));
    // Twenty characters: two passes, the second over the last four.
    EXPECT_EQ(cipher.deriveRecordPad("ABCDEFGHIJKLMNOPQRST"), hexBytes<16>("203da4f9e28d5b66d1d6b0fb10acba89"));
}

TEST(RecordCipher, RecordPadIsItsOwnInverseAndCoversBothHalves) {
    varnoq::RecordPad pad{};
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(0x10 + i);
    std::array<uint8_t, 32> record{};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    const auto stored = record;
    varnoq::applyRecordPad(record.data(), pad);
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(record[j], stored[j] ^ pad[j % 16]) << j;
    varnoq::applyRecordPad(record.data(), pad);
    EXPECT_EQ(record, stored);
}

struct ScrambleCase {
    std::size_t n;
    const char *stored;  // scrambled form of clear bytes (i * 37 + 11) mod 256
};

TEST(SignatureBodyScramble, KnownAnswers) {
    // Computed by a separate script from the rotate-and-XOR definition.
    // n = 56: k 14, rotation counts 14 down to 1; n = 180: k 45, first count
    // 13; n = 7 keeps its last 3 bytes.
    const ScrambleCase cases[] = {
        {4, "059a2abd"},
        {7, "859b2abd9fc4e9"},
        {56, "54e92d204e77ff24a5273a833dc2e6966029f1164a1daf77a9cdf24378c28c2c42d765ac213b74fd8dd821346c31d6fa06"
             "4891da5bda6cff"},
        {180, "acd25b209ceeaa49eb4474067984cde1c0528d2c14515fef8199e507fb84191e85aed702439648ff1abff768196381f57d"
              "1034b58f34cffe4790f724dc72b3985d820bd1f44d90b8770eb3170d034b948525e1729e2f3c786686d1cb5a54f185d15a"
              "dda8e9fe473a4bc402a7bcc5295ec2c31db0193e4fe25b88c7100499ddc7ad765a84cee6f841bb5f241d5b74ef11e813a5"
              "6d95b9de07509a3404f2c6105c81f0d35ceb9be0f2beaf537814438cd52bd06275"},
    };
    for (const ScrambleCase &c : cases) {
        std::vector<uint8_t> clear(c.n);
        for (std::size_t i = 0; i < c.n; ++i) clear[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
        const std::vector<uint8_t> stored = hexVector(c.stored);
        ASSERT_EQ(stored.size(), c.n);

        std::vector<uint8_t> b = clear;
        varnoq::scrambleSignatureBody(b.data(), b.size());
        EXPECT_EQ(b, stored) << c.n;
        varnoq::unscrambleSignatureBody(b.data(), b.size());
        EXPECT_EQ(b, clear) << c.n;
    }
}

TEST(SignatureBodyScramble, LengthAbove255UsesItsSecondByte) {
    // n = 300: the low byte of the start value is bits 8-15 of n (1).
    std::vector<uint8_t> b(300, 0);
    varnoq::scrambleSignatureBody(b.data(), b.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16), hexVector("250020800008600904b00400b0040004"));
    EXPECT_EQ(std::vector<uint8_t>(b.end() - 16, b.end()), hexVector("10c012000258020000960080004b0040"));
}

TEST(SignatureBodyScramble, ShortBodiesAndTailsStayUnchanged) {
    for (std::size_t n = 0; n < 4; ++n) {
        std::vector<uint8_t> b(n, 0xA5);
        varnoq::unscrambleSignatureBody(b.data(), n);
        EXPECT_EQ(b, std::vector<uint8_t>(n, 0xA5)) << n;
    }
    for (std::size_t n = 57; n <= 59; ++n) {
        std::vector<uint8_t> b(n, 0xA5);
        varnoq::unscrambleSignatureBody(b.data(), n);
        for (std::size_t i = 56; i < n; ++i) EXPECT_EQ(b[i], 0xA5) << n << " byte " << i;
        EXPECT_NE(std::vector<uint8_t>(b.begin(), b.begin() + 56), std::vector<uint8_t>(56, 0xA5));
    }
}

}  // namespace
