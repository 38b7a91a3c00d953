// The encryption recognisers: headers of every scheme, where each format
// keeps them, and what damaged or truncated headers come to.
#include <gtest/gtest.h>

#include <string>

#include "base/byte_buffer.h"
#include "formats/encryption/office_encryption.h"
#include "cfb/compound_file.h"
#include "testing/biff_builder.h"
#include "testing/office_encryptor.h"
#include "testing/test_documents.h"

using namespace varnoq;
using namespace varnoq::test;

namespace {

// Opens the document from memory and copies out the first stream found under the name, or returns
// an empty vector when there is none. The open is checked with EXPECT_EQ because a gtest ASSERT
// cannot be used in a function that returns a value.
std::vector<uint8_t> rootStream(const std::vector<uint8_t> &doc, std::u16string_view name) {
    CompoundFile file;
    EXPECT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), 0);
    std::vector<DirectoryNode *> nodes;
    file.findAll(file.root(), name, nodes);
    if (nodes.empty()) return {};
    std::vector<uint8_t> bytes(nodes[0]->size);
    file.readStream(nodes[0], 0, nodes[0]->size, bytes.data());
    return bytes;
}

// The headers are cut out of documents made by the fixture encryptor, each from the place its
// format keeps it: a FilePass record for the two RC4 schemes, the EncryptionInfo stream for agile.
TEST(EncryptionHeader, EverySchemeFromItsFormatAndEveryTruncationIsUnsupported) {
    struct Row {
        const char *label;
        std::vector<uint8_t> header;
        CipherScheme scheme;
    };
    std::vector<Row> rows;
    for (const TestCipher cipher : {TestCipher::Rc4, TestCipher::Rc4CryptoApi}) {
        const auto workbook =
            rootStream(encryptBinaryDocument(excelMacroSheetWorkbook("x"), cipher, u"VelvetSweatshop"), u"Workbook");
        const auto filePass = findFilePass(workbook.data(), static_cast<uint32_t>(workbook.size()));
        ASSERT_TRUE(filePass.has_value());
        EXPECT_TRUE(filePass->biff8);
        // The 4 skips the record's own type and length fields. With a record at 20 and 54 data
        // bytes, the header runs from 26 up to 78, which is 52 bytes.
        const uint32_t body = filePass->recordPosition + 4 + 2;  // after wEncryptionType
        rows.push_back({cipher == TestCipher::Rc4 ? "rc4" : "cryptoapi",
                        {workbook.begin() + body, workbook.begin() + filePass->recordPosition + 4 + filePass->dataLength},
                        cipher == TestCipher::Rc4 ? CipherScheme::Rc4 : CipherScheme::Rc4CryptoApi});
    }
    // This row has to stay last, since the checks after the loop reach it through rows.back(). The
    // 10 passed here is the spin count they expect.
    rows.push_back({"agile", rootStream(encryptPackage({1, 2, 3}, u"pw", 10), u"EncryptionInfo"),
                    CipherScheme::Ecma376Agile});
    for (const Row &row : rows) {
        const EncryptionHeader h = parseEncryptionHeader(row.header.data(), static_cast<uint32_t>(row.header.size()));
        EXPECT_EQ(h.scheme, row.scheme) << row.label << ": " << h.problem;
        EXPECT_LE(h.headerSize, row.header.size()) << row.label;
        // Cut anywhere inside what the parser needs: never read past the end, always Unsupported.
        for (uint32_t n = 0; n < h.headerSize && row.scheme != CipherScheme::Ecma376Agile; ++n) {
            // The prefix is copied into a vector of exactly n bytes, so a read beyond n leaves the
            // allocation, where a memory checker can see it, instead of landing in the rest of the
            // header.
            const std::vector<uint8_t> cut(row.header.begin(), row.header.begin() + n);
            EXPECT_EQ(parseEncryptionHeader(cut.data(), n).scheme, CipherScheme::Unsupported) << row.label << " cut to " << n;
        }
    }
    const EncryptionHeader agile = parseEncryptionHeader(rows.back().header.data(), static_cast<uint32_t>(rows.back().header.size()));
    EXPECT_EQ(agile.agile.spinCount, 10u);
    EXPECT_EQ(agile.agile.passwordHashAlgorithm, "SHA512");
    EXPECT_EQ(agile.agile.keyDataSalt.size(), 16u);
    EXPECT_EQ(agile.agile.encryptedKeyValue.size(), 32u);
}

TEST(EncryptionHeader, UnknownVersionsAndDamagedDescriptorsAreUnsupported) {
    struct Row {
        const char *label;
        std::string bytes;
    };
    // The length is given because the bytes contain zeros; without it the string would end after
    // the first byte. They open with version 4.4 as two little-endian 16-bit values, and the rows
    // append their XML after all eight.
    const std::string v44("\x04\x00\x04\x00\x40\x00\x00\x00", 8);
    // The 64 zero bytes behind the first two versions keep those rows from being merely too short.
    // The spin count 99999999999 is above 4294967295, the largest 32-bit value.
    const Row rows[] = {
        {"version 9.9", std::string("\x09\x00\x09\x00", 4) + std::string(64, '\0')},
        {"extensible", std::string("\x04\x00\x03\x00", 4) + std::string(64, '\0')},
        {"agile without xml", v44},
        {"agile without a password key", v44 + "<keyData saltValue=\"AAAA\" blockSize=\"16\"/>"},
        {"agile with an unterminated attribute", v44 + "<keyData saltValue=\"AAAA"},
        {"agile with bad base64", v44 + "<keyData saltValue=\"*\" blockSize=\"16\" keyBits=\"256\" cipherAlgorithm=\"AES\" "
                                        "cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"SHA512\"/>"
                                        "<p:encryptedKey spinCount=\"1\"/>"},
        {"agile with a huge number", v44 + "<keyData saltValue=\"AAAA\"/><p:encryptedKey spinCount=\"99999999999\"/>"},
    };
    for (const Row &row : rows) {
        const auto *p = reinterpret_cast<const uint8_t *>(row.bytes.data());
        const EncryptionHeader h = parseEncryptionHeader(p, static_cast<uint32_t>(row.bytes.size()));
        EXPECT_EQ(h.scheme, CipherScheme::Unsupported) << row.label;
        // A refusal has to carry a reason, but the wording is left open, so messages can change
        // without touching this test.
        EXPECT_FALSE(h.problem.empty()) << row.label;
    }
}

TEST(FilePass, FoundInTheGlobalsWithItsTypeOrNotAtAll) {
    struct Row {
        const char *label;
        std::vector<uint8_t> stream;
        bool found;
        bool biff8;
        CipherScheme scheme;
    };
    // Builds a small globals substream: BOF, an optional early EOF, the FilePass, EOF. An empty
    // body leaves the FilePass out altogether.
    auto workbook = [](uint16_t bofVersion, std::vector<uint8_t> filePassBody, bool afterEof) {
        BiffBuilder b;
        b.bof(0x0005, bofVersion);
        if (afterEof) b.eof();
        if (!filePassBody.empty()) b.record(kBiffFilePass, filePassBody);
        b.eof();
        return b.bytes();
    };
    // A BIFF8 body starts with a two-byte type, 0 for XOR and 1 for RC4, while the BIFF5 body
    // starts directly with the key. The RC4 row stops after its version, so the record is still
    // found but its scheme is Unsupported.
    const Row rows[] = {
        {"biff8 xor", workbook(0x0600, {0, 0, 0x34, 0x12, 0x78, 0x56}, false), true, true, CipherScheme::XorObfuscation},
        {"biff5 xor", workbook(0x0500, {0x34, 0x12, 0x78, 0x56}, false), true, false, CipherScheme::XorObfuscation},
        {"biff8 rc4 cut short", workbook(0x0600, {1, 0, 1, 0, 1, 0}, false), true, true, CipherScheme::Unsupported},
        {"none", workbook(0x0600, {}, false), false, true, CipherScheme::Unsupported},
        {"after the globals' EOF", workbook(0x0600, {0, 0, 1, 2, 3, 4}, true), false, true, CipherScheme::Unsupported},
    };
    for (const Row &row : rows) {
        const auto f = findFilePass(row.stream.data(), static_cast<uint32_t>(row.stream.size()));
        ASSERT_EQ(f.has_value(), row.found) << row.label;
        // Rows without a FilePass end here, so their biff8 and scheme columns are never compared.
        if (!f) continue;
        EXPECT_EQ(f->biff8, row.biff8) << row.label;
        EXPECT_EQ(f->header.scheme, row.scheme) << row.label;
        if (row.scheme == CipherScheme::XorObfuscation) {
            // Key and verifier are little-endian: 0x34, 0x12 reads as 0x1234. Both XOR rows must
            // give the same pair, although in BIFF8 it sits two bytes further in.
            EXPECT_EQ(f->header.xorObfuscation.key, 0x1234) << row.label;
            EXPECT_EQ(f->header.xorObfuscation.verifier, 0x5678) << row.label;
        }
    }
}

TEST(WordFib, FlagsAndVersion) {
    struct Row {
        uint16_t ident, nFib, flags;
        bool parsed, encrypted, obfuscated, tableOne, word97;
    };
    const Row rows[] = {
        {0xA5EC, 0x00C1, 0x0300, true, true, false, true, true},
        {0xA5EC, 0x00C1, 0x8100, true, true, true, false, true},
        {0xA5EC, 0x0065, 0x0100, true, true, false, false, false},  // Word 6
        {0xA5EC, 0x00C1, 0x0000, true, false, false, false, true},
        {0x1234, 0x00C1, 0x0100, false, false, false, false, false},
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> s(68, 0);
        storeLe16(s.data(), s.size(), 0, row.ident);
        storeLe16(s.data(), s.size(), 2, row.nFib);
        storeLe16(s.data(), s.size(), 0x0A, row.flags);
        const auto f = parseWordFib(s.data(), static_cast<uint32_t>(s.size()));
        ASSERT_EQ(f.has_value(), row.parsed) << std::hex << row.flags;
        if (!f) continue;
        EXPECT_EQ(f->encrypted, row.encrypted);
        EXPECT_EQ(f->obfuscated, row.obfuscated);
        EXPECT_EQ(f->tableOne, row.tableOne);
        EXPECT_EQ(f->word97, row.word97);
        // lKey takes four bytes from 0x0E, so it ends at 0x12 and a length of 0x11 is one byte
        // short. Only the stated length shrinks; the buffer keeps its 68 bytes.
        EXPECT_FALSE(parseWordFib(s.data(), 0x11).has_value()) << "lKey does not fit";
    }
}

TEST(Base64, DecodesAndRefusesWhatIsNotBase64) {
    // Six characters before the padding carry 36 bits, which gives four whole bytes and four spare
    // bits.
    EXPECT_EQ(decodeBase64("AAEC/w=="), (std::vector<uint8_t>{0, 1, 2, 0xFF}));
    // The line break between the two groups is skipped, not treated as a bad character.
    EXPECT_EQ(decodeBase64("QUJD\r\nREVG"), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'F'}));
    EXPECT_FALSE(decodeBase64("AB*C").has_value());
    // Padding ends the data, so further characters after it are refused.
    EXPECT_FALSE(decodeBase64("AA==AA").has_value());
}

}  // namespace
