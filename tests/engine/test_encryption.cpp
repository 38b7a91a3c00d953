// Encrypted documents end to end: the test viruses encrypted by the test
// encryptor are found with the default and with given passwords, are
// reported encrypted (never clean) without a known password, and are
// never cleaned in place.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/signatures/signature_database.h"
#include "base/byte_buffer.h"
#include "formats/encryption/office_encryption.h"
#include "engine/decryption/document_decryption.h"
#include "engine/limits.h"
#include "engine/decryption/office_decryption.h"
#include "tests/support/default_engine.h"
#include "testing/office_encryptor.h"
#include "testing/package_documents.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

// A module whose source carries the marker in a comment (empty: none).
std::string module(std::string_view marker) {
    // The apostrophe makes the marker a VBA comment, so it is carried as text inside a procedure
    // that has no statements. An empty marker still leaves a line, only with nothing after the
    // apostrophe.
    return "Attribute VB_Name = \"Module1\"\r\nSub Opened()\r\n    ' " + std::string(marker) + "\r\nEnd Sub\r\n";
}

// One row per test virus. build is a callable so that the document is made inside the running test
// rather than when the table is initialised; identifier is an offset that the test adds to
// kVirusIdBase.
struct EncryptedVirus {
    const char *label;
    std::function<std::vector<uint8_t>()> build;
    uint32_t identifier;
    bool inPlainStorage;  // the VBA storage is never encrypted: found even without the password
    // Set for a row that has no plain RC4 form: allCases() then leaves out its Rc4 cases and keeps
    // the Rc4CryptoApi ones.
    bool cryptoApiOnly = false;
    // Used to encrypt the document in the Key::Default cases, where the engine gets an empty
    // password list and so has to know this password by itself.
    std::u16string defaultPassword = u"VelvetSweatshop";
};

const EncryptedVirus kViruses[] = {
    {"word_vba_source", [] { return wordVbaDocument(module(kTestStringVbaSource)); }, 6, true},
    {"word_vba_stream", [] { return wordVbaDocument(module({}), kTestStringVbaStream); }, 4, true},
    {"excel_vba", [] { return excelVbaWorkbook(module(kTestStringVbaSource)); }, 6, true},
    {"macro_sheet", [] { return excelMacroSheetWorkbook(kTestStringMacroSheet); }, 7, false},
    {"word_window", [] { return wordWindowDocument(kTestStringWordText); }, 1, false},
    {"ppt_storage", [] { return powerPointDocument(kTestStringPowerPoint); }, 2, false, true, u"/01Hannes Ruescher/01"},
};

// Default encrypts with the row's default password and gives the engine none. Given encrypts with
// kGiven and passes it after a wrong one. Unknown encrypts with a password that the engine is
// never told.
enum class Key { Default, Given, Unknown };
struct Case {
    EncryptedVirus virus;
    TestCipher cipher;
    Key key;
};

// The encryptor takes UTF-16 and the engine takes UTF-8, so the same password is written twice and
// must be changed in both places. Its one non-ASCII letter, U+00E4, is the byte pair C3 A4 in
// UTF-8; a password of plain ASCII would not exercise that conversion.
const std::u16string kGiven = u"P\u00e4ssword1234_";
const std::string kGivenUtf8 = "P\xc3\xa4ssword1234_";

// These strings are compared with the scheme the engine reports, so they have to match its
// spelling exactly.
const char *schemeName(TestCipher cipher) {
    switch (cipher) {
    case TestCipher::Rc4: return "rc4";
    case TestCipher::Rc4CryptoApi: return "rc4-cryptoapi";
    case TestCipher::WordXor: return "xor";
    }
    // Reached only by a value that no case handles. Without a default label, a compiler can warn
    // here when an enumerator is added.
    return "";
}

class EncryptedTestVirus : public DefaultEngineSuite<::testing::TestWithParam<Case>> {
protected:
    TempFolder temp_;
};

// Encrypts the row's document, scans the same file first without and then with the clean request,
// and expects the same answer from both passes.
TEST_P(EncryptedTestVirus, FoundThroughTheDecryptedViewAndNeverCleanedInPlace) {
    const Case &c = GetParam();
    const std::u16string password =
        c.key == Key::Default ? c.virus.defaultPassword : c.key == Key::Given ? kGiven : u"secret";
    const std::vector<uint8_t> doc = encryptBinaryDocument(c.virus.build(), c.cipher, password);
    const fs::path p = temp_.path() / "doc";
    writeFile(p, doc);
    // The wrong password comes first, so a Given case passes only if the engine goes on to the
    // next entry after a failed try.
    engine_->setPasswords(c.key == Key::Given ? std::vector<std::string>{"wrong", kGivenUtf8} : std::vector<std::string>{});

    for (const bool clean : {false, true}) {
        ScanResult r;
        // The record is zeroed before the flags are set; the other order would wipe the clean
        // request.
        std::memset(&r, 0, sizeof r);
        r.requestFlags = clean ? REQUEST_CLEAN : 0u;
        ScanFileInfo info;
        const int32_t status = engine_->scanFile(p, r, 0, info);
        EXPECT_TRUE(info.encryption.encrypted);
        EXPECT_EQ(info.encryption.scheme, schemeName(c.cipher));
        // Without the password, a virus in the plain VBA storage is still detected and the status
        // is OK. For the other rows the status has to be ENGINE_E_ENCRYPTED with a reason, because
        // OK with detected 0 would read as a clean file.
        if (c.key == Key::Unknown) {
            EXPECT_FALSE(info.encryption.decrypted);
            EXPECT_EQ(info.encryption.openedWith, PasswordKind::None);
            if (c.virus.inPlainStorage) {
                EXPECT_EQ(status, ENGINE_OK);
                EXPECT_EQ(r.detected, 1);
            } else {
                EXPECT_EQ(status, ENGINE_E_ENCRYPTED);
                EXPECT_EQ(r.detected, 0);
                EXPECT_FALSE(info.encryption.reason.empty());
            }
        } else {
            EXPECT_EQ(status, ENGINE_OK);
            EXPECT_TRUE(info.encryption.decrypted);
            EXPECT_EQ(info.encryption.openedWith, c.key == Key::Default ? PasswordKind::Default : PasswordKind::Given);
            EXPECT_EQ(r.detected, 1);
            // For identifier 6 the expected id is kVirusIdBase + 6, which shows that the intended
            // signature matched and not just some signature.
            EXPECT_EQ(static_cast<uint32_t>(r.virusId), varnoq::kVirusIdBase + c.virus.identifier);
        }
        EXPECT_EQ(r.cleaned, 0) << "an encrypted document was cleaned in place";
        // Compares against the bytes kept in memory, so a change made by either pass shows up,
        // even one that was not reported in r.cleaned.
        EXPECT_EQ(readFile(p), doc) << "the encrypted document changed";
    }
    // Empties the list so that no password carries over to a later test using the same engine. The
    // checks above are EXPECTs, which do not return early, so a failed one does not skip this.
    engine_->setPasswords({});
}

// Gives 39 cases: 5 rows by 3 keys for Rc4, 6 by 3 for Rc4CryptoApi, and 3 Word rows by 2 keys for
// WordXor. The Word rows are picked by the "word_" prefix of their label, so renaming a label can
// silently drop its XOR cases.
std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const EncryptedVirus &v : kViruses)
        for (const TestCipher cipher : {TestCipher::Rc4, TestCipher::Rc4CryptoApi})
            for (const Key key : {Key::Default, Key::Given, Key::Unknown})
                if (cipher == TestCipher::Rc4CryptoApi || !v.cryptoApiOnly) cases.push_back({v, cipher, key});
    // Word's XOR obfuscation has no default password.
    for (const EncryptedVirus &v : kViruses)
        if (std::string_view(v.label).starts_with("word_"))
            for (const Key key : {Key::Given, Key::Unknown}) cases.push_back({v, TestCipher::WordXor, key});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Schemes, EncryptedTestVirus, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             // Builds names such as word_window_rc4_default. GoogleTest requires
                             // them to be unique and made of letters, digits and underscores,
                             // which therefore binds the labels in kViruses too.
                             const Case &c = param.param;
                             const char *cipher = c.cipher == TestCipher::Rc4            ? "_rc4"
                                                  : c.cipher == TestCipher::Rc4CryptoApi ? "_cryptoapi"
                                                                                         : "_xor";
                             return std::string(c.virus.label) + cipher +
                                    (c.key == Key::Default ? "_default" : c.key == Key::Given ? "_given" : "_unknown");
                         });

// The decrypted streams are exactly the plain document's: the scan sees
// what it would see in the document saved without a password.
TEST(DecryptedView, StreamsEqualThePlainDocumentsStreams) {
    for (const TestCipher cipher : {TestCipher::Rc4, TestCipher::Rc4CryptoApi}) {
        const std::vector<uint8_t> plain = excelMacroSheetWorkbook(kTestStringMacroSheet);
        const std::vector<uint8_t> doc = encryptBinaryDocument(plain, cipher, u"VelvetSweatshop");
        CompoundFile file;
        ASSERT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
        DocumentDecryption view;
        EncryptionReport report;
        // The null password list leaves the default password to open the document. After this
        // call, reads through file return decrypted bytes, which is why the streams below are read
        // from file and not from view.
        view.open(file, nullptr, report, {});
        ASSERT_TRUE(report.decrypted);
        std::vector<DirectoryNode *> nodes;
        file.findAll(file.root(), u"Workbook", nodes);
        ASSERT_EQ(nodes.size(), 1u);
        std::vector<uint8_t> seen(nodes[0]->size);
        ASSERT_EQ(file.readStream(nodes[0], 0, nodes[0]->size, seen.data()), nodes[0]->size);
        // The plain stream with FILEPASS inserted after the BOF (and the sheet positions moved by it).
        CompoundFile original;
        ASSERT_EQ(original.openMemory(plain.data(), static_cast<uint32_t>(plain.size())), ENGINE_OK);
        std::vector<DirectoryNode *> plainNodes;
        original.findAll(original.root(), u"Workbook", plainNodes);
        std::vector<uint8_t> expected(plainNodes[0]->size);
        original.readStream(plainNodes[0], 0, plainNodes[0]->size, expected.data());
        const auto filePass = findFilePass(seen.data(), static_cast<uint32_t>(seen.size()));
        ASSERT_TRUE(filePass.has_value());
        // A record is a 4-byte header (type and length, two bytes each) followed by its data, so a
        // dataLength of 50 would mean 54 inserted bytes.
        const uint32_t inserted = 4u + filePass->dataLength;
        // Must hold before the erase: it guarantees that both buffers have equal length
        // afterwards, which the copy into seen at offsets taken from expected depends on.
        ASSERT_EQ(seen.size(), expected.size() + inserted);
        seen.erase(seen.begin() + filePass->recordPosition, seen.begin() + filePass->recordPosition + inserted);
        // BoundSheet8 positions differ by the FILEPASS record's size.
        for (uint32_t at = 0; at + 4 <= expected.size();) {
            const uint16_t type = le16(expected.data() + at);
            const uint16_t size = le16(expected.data() + at + 2);
            // The first four data bytes hold the sheet's stream position. Copying the plain value
            // over the decrypted one takes that field out of the comparison, so the amount of the
            // shift is not checked here.
            if (type == 0x0085) std::memcpy(seen.data() + at + 4, expected.data() + at + 4, 4);
            at += 4u + size;
        }
        EXPECT_EQ(seen, expected);
    }
}

// Word's XOR obfuscation: every decrypted stream is the plain one; only
// the FIB's flags and lKey say it was obfuscated.
TEST(DecryptedView, WordXorStreamsEqualThePlainDocumentsStreams) {
    const std::vector<uint8_t> plain = wordWindowDocument(kTestStringWordText);
    const std::vector<uint8_t> doc = encryptBinaryDocument(plain, TestCipher::WordXor, kGiven);
    const std::vector<std::u16string> given{kGiven};
    CompoundFile file, original;
    ASSERT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
    ASSERT_EQ(original.openMemory(plain.data(), static_cast<uint32_t>(plain.size())), ENGINE_OK);
    DocumentDecryption view;
    EncryptionReport report;
    view.open(file, &given, report, {});
    ASSERT_TRUE(report.decrypted);
    EXPECT_EQ(report.scheme, "xor");
    // Returns an empty vector when the name is missing or occurs more than once, so the loop below
    // can ask for streams that this document may not have.
    auto read = [](CompoundFile &f, std::u16string_view name) {
        std::vector<DirectoryNode *> nodes;
        f.findAll(f.root(), std::u16string(name), nodes);
        if (nodes.size() != 1) return std::vector<uint8_t>{};
        std::vector<uint8_t> bytes(nodes[0]->size);
        f.readStream(nodes[0], 0, nodes[0]->size, bytes.data());
        return bytes;
    };
    int compared = 0;
    for (const std::u16string_view name : {u"WordDocument", u"0Table", u"1Table", u"Data"}) {
        std::vector<uint8_t> expected = read(original, name);
        const std::vector<uint8_t> seen = read(file, name);
        if (expected.empty()) continue;
        ++compared;
        ASSERT_EQ(seen.size(), expected.size());
        // The eight bytes 0x0A to 0x11 are taken from the decrypted stream, so their differences
        // are accepted while the rest must match. The size check has to come first, since this
        // copy indexes both buffers.
        if (name == u"WordDocument") std::copy_n(seen.begin() + 0x0A, 8, expected.begin() + 0x0A);  // flags, lKey
        EXPECT_EQ(seen, expected);
    }
    // Guards against a test that passes because the loop skipped its streams: at least two must
    // really have been compared.
    EXPECT_GE(compared, 2);
}

TEST(EncryptedPackage, DecryptsToThePackageBytesAndIsNeverPassedAsClean) {
    std::vector<uint8_t> zip(10000);
    // Fills the buffer with a predictable pattern: i = 9 gives 286, stored as 30. Only the first
    // two bytes then imitate a ZIP, so this is no readable package, which the engine scan at the
    // end relies on.
    for (std::size_t i = 0; i < zip.size(); ++i) zip[i] = static_cast<uint8_t>(i * 31 + 7);
    zip[0] = 'P';
    zip[1] = 'K';
    const std::vector<uint8_t> doc = encryptPackage(zip, kGiven);
    const std::vector<std::u16string> given{u"nope", kGiven};
    for (const bool withPassword : {true, false}) {
        CompoundFile file;
        ASSERT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
        DocumentDecryption view;
        EncryptionReport report;
        uint64_t charged = 0;
        view.open(file, withPassword ? &given : nullptr, report, [&](uint64_t rounds) {
            charged += rounds;
            return true;
        });
        EXPECT_TRUE(report.encrypted);
        EXPECT_EQ(report.scheme, "ecma376-agile");
        EXPECT_EQ(report.decrypted, withPassword);
        // Every password tried was charged its rounds: the two given ones
        // (the second opens it), or the two defaults.
        EXPECT_EQ(charged, 2000u);
        if (withPassword) {
            // Unlike the binary formats, whose streams are read back through file, a decrypted
            // package is handed out by the view as one block of bytes.
            EXPECT_EQ(view.package(), zip);
            EXPECT_EQ(report.openedWith, PasswordKind::Given);
        }
    }
    // Through the engine: bytes that decrypt to no package were not scanned.
    Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    engine.setPasswords({kGivenUtf8});
    TempFolder temp;
    const fs::path p = temp.path() / "package.docx";
    writeFile(p, doc);
    ScanResult r{};
    ScanFileInfo info;
    EXPECT_EQ(engine.scanFile(p, r, 0, info), ENGINE_E_ENCRYPTED);
    // The password was right, so decrypted is true although the status is ENGINE_E_ENCRYPTED. Only
    // contentsScanned tells this result apart from a package that was opened and examined.
    EXPECT_TRUE(info.encryption.decrypted);
    EXPECT_FALSE(info.encryption.contentsScanned);
}

// An encrypted .docm decrypts to a package that the package probes read:
// its VBA test virus is found with the password, and without it the file
// is reported encrypted, never clean; it is never cleaned in place.
TEST(EncryptedPackage, TheDecryptedPackageIsScannedLikeAnyPackage) {
    const std::string source = "Attribute VB_Name = \"Module1\"\r\n' " + std::string(kTestStringVbaSource) + "\r\n";
    const std::vector<uint8_t> doc = encryptPackage(docmDocument(source), kGiven);
    TempFolder temp;
    const fs::path p = temp.path() / "report.docm";
    writeFile(p, doc);
    for (const bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword ? "password given" : "no password");
        // A new engine for each pass keeps the password given in the first one from opening the
        // document in the second.
        Engine engine;
        ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
        if (withPassword) engine.setPasswords({kGivenUtf8});
        ScanResult r{};
        r.recordSize = sizeof r;
        r.requestFlags = REQUEST_CLEAN;
        ScanFileInfo info;
        const int32_t status = engine.scanFile(p, r, 0, info);
        EXPECT_TRUE(info.encryption.encrypted);
        EXPECT_EQ(r.cleaned, 0);
        if (withPassword) {
            EXPECT_EQ(status, ENGINE_OK);
            EXPECT_EQ(r.detected, 1);
            EXPECT_TRUE(info.encryption.contentsScanned);
        } else {
            EXPECT_EQ(status, ENGINE_E_ENCRYPTED);
            EXPECT_EQ(r.detected, 0);
        }
    }
    EXPECT_EQ(readFile(p), doc);
}

TEST(KeyDerivation, SpinCountsUpToTheLimitAreTriedAndLargerOnesRefused) {
    struct Row {
        uint32_t spinCount;
        bool usable;
    };
    // The limit itself is still accepted and the next value is not. The largest 32-bit count is
    // included as the extreme a header field can hold.
    for (const Row row : {Row{100000, true}, Row{limits::kMaxSpinCount, true}, Row{limits::kMaxSpinCount + 1, false},
                          Row{0xFFFFFFFFu, false}}) {
        EncryptionHeader h;
        h.scheme = CipherScheme::Ecma376Agile;
        h.agile.spinCount = row.spinCount;
        // The remaining fields are given supported values, so the spin count alone decides whether
        // the header is usable.
        h.agile.hashAlgorithm = h.agile.passwordHashAlgorithm = "SHA512";
        h.agile.cipherAlgorithm = h.agile.passwordCipherAlgorithm = "AES";
        h.agile.keyBits = h.agile.passwordKeyBits = 256;
        h.agile.cipherChaining = h.agile.passwordCipherChaining = "ChainingModeCBC";
        EXPECT_EQ(crypto::unusableReason(h).empty(), row.usable) << row.spinCount;
        // A refused header never reaches the derivation (nothing charged).
        bool charged = false;
        if (!row.usable) {
            // The callback's assignment also yields true, so it would both record the call and
            // permit the work. Usable rows skip this block, which spares the test their long
            // derivations and leaves charged false.
            EXPECT_FALSE(crypto::PackageKey::open(h, u"x", [&](uint64_t) { return charged = true; }));
        }
        EXPECT_FALSE(charged);
    }
}

}  // namespace
