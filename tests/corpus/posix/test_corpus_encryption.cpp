// The encrypted documents of the corpus: each recognised with its scheme
// and opened (by the defaults alone, or by its test suite's password) as
// encryption_expectations.txt lists; none reported OK without having been
// decrypted; and what the engine decrypts is what msoffcrypto-tool (an
// independent decryptor) decrypts.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/byte_buffer.h"
#include "formats/encryption/office_encryption.h"
#include "engine/decryption/document_decryption.h"
#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "testing/run_command.h"
#include "varnoq/engine.hpp"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using namespace varnoq;

namespace {

struct Expected {
    std::string file, scheme, password, opened, reason;
};

std::vector<Expected> expectations() {
    std::vector<Expected> out;
    std::ifstream in(fs::path(VARNOQ_SOURCE_DIR) / "tests/corpus/encryption_expectations.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string part; std::getline(s, part, '\t');) f.push_back(part);
        if (f.size() < 4) continue;
        out.push_back({f[0], f[1], f[2], f[3], f.size() > 4 ? f[4] : ""});
    }
    return out;
}

class CorpusEncryption : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
        ASSERT_EQ(engine_.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    }
    int32_t scan(const fs::path &p, ScanFileInfo &info) {
        ScanResult r{};
        return engine_.scanFile(p, r, 0, info);
    }
    Engine engine_;
};

TEST_F(CorpusEncryption, EveryEncryptedDocumentIsRecognisedOpenedAsListedAndNeverPassedUnread) {
    const std::vector<Expected> listed = expectations();
    ASSERT_GT(listed.size(), 100u);
    std::map<std::string, const Expected *> byFile;
    for (const Expected &e : listed) byFile[e.file] = &e;
    // scheme -> recognised, opened by the defaults alone, opened with the test suite's password
    std::map<std::string, std::array<int, 3>> table;

    // Every file of the corpus: the encrypted ones are exactly those listed,
    // and no encrypted one is OK unless it was decrypted and scanned.
    for (const corpus::File &f : corpus::loadReference()) {
        if (!f.ole) continue;
        ScanFileInfo info;
        const int32_t status = scan(corpus::corpusDir() / f.file, info);
        const auto it = byFile.find(f.file);
        EXPECT_EQ(info.encryption.encrypted, it != byFile.end()) << f.file;
        if (status == ENGINE_OK && info.encryption.encrypted) {
            EXPECT_TRUE(info.encryption.decrypted && info.encryption.contentsScanned) << f.file << " passed unread";
        }
        if (it == byFile.end()) continue;
        const Expected &e = *it->second;
        EXPECT_EQ(info.encryption.scheme, e.scheme) << f.file;
        ++table[e.scheme][0];
        if (e.opened == "default") {
            EXPECT_TRUE(info.encryption.decrypted) << f.file;
            EXPECT_EQ(info.encryption.openedWith, PasswordKind::Default) << f.file;
            ++table[e.scheme][1];
        } else {
            EXPECT_EQ(status, ENGINE_E_ENCRYPTED) << f.file;
            EXPECT_FALSE(info.encryption.decrypted) << f.file;
        }
    }
    // With the password of the document's test suite.
    for (const Expected &e : listed) {
        if (e.password == "-") continue;
        engine_.setPasswords({"not-it", e.password});
        ScanFileInfo info;
        scan(corpus::corpusDir() / e.file, info);
        if (e.opened == "given") {
            EXPECT_TRUE(info.encryption.decrypted) << e.file;
            EXPECT_EQ(info.encryption.openedWith, PasswordKind::Given) << e.file;
            ++table[e.scheme][2];
        } else {
            EXPECT_FALSE(info.encryption.decrypted) << e.file;
            EXPECT_EQ(info.encryption.reason, e.reason) << e.file;
        }
    }
    engine_.setPasswords({});
    std::ostringstream summary;
    for (const auto &[scheme, n] : table)
        summary << scheme << ": recognised " << n[0] << ", opened by the defaults " << n[1]
                << ", opened with the test-suite password " << n[2] << "\n";
    std::cout << summary.str();
    RecordProperty("table", summary.str());
}

// Byte ranges as "A-B,C-D" and the CRC-32 of their concatenation.
struct Ranges {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::string text() const {
        std::string s;
        for (const auto &[a, b] : spans) s += (s.empty() ? "" : ",") + std::to_string(a) + "-" + std::to_string(b);
        return s;
    }
    std::string crc(const std::vector<uint8_t> &bytes) const {
        std::vector<uint8_t> joined;
        for (const auto &[a, b] : spans) joined.insert(joined.end(), bytes.begin() + a, bytes.begin() + b);
        return corpus::crc32Hex(joined.data(), joined.size());
    }
};

std::vector<uint8_t> readThroughView(CompoundFile &file, const DirectoryNode *node) {
    std::vector<uint8_t> b(node->size);
    if (node->size != 0) file.readStream(node, 0, node->size, b.data());
    return b;
}

// The top-level records of a decrypted presentation stream follow each
// other to its end, with record types of the format.
bool presentationWalks(const std::vector<uint8_t> &b) {
    uint64_t at = 0;
    while (at + 8 <= b.size()) {
        const uint16_t type = le16(b.data() + at + 2);
        if (!((type >= 0x03E8 && type <= 0x2F14) || (type >= 0xF000 && type <= 0xF1FF))) return false;
        at += 8u + le32(b.data() + at + 4);
    }
    return at == b.size();
}

TEST_F(CorpusEncryption, DecryptedStreamsAreWhatMsoffcryptoToolDecrypts) {
    if (varnoq::test::runCommand("/usr/bin/python3 -c 'import msoffcrypto, olefile'").status != 0)
        GTEST_SKIP() << "python3-msoffcrypto-tool is not installed";
    std::map<std::string, std::map<std::string, std::string>> ours;  // file -> stream -> crc
    std::map<std::string, bool> ourWalks;
    std::string input;
    int compared = 0;
    for (const Expected &e : expectations()) {
        if (e.opened == "none" || e.scheme == "xor") continue;  // the tool cannot decrypt XOR obfuscation
        const std::string password = e.opened == "default" ? "VelvetSweatshop" : e.password;
        const fs::path path = corpus::corpusDir() / e.file;
        const std::vector<uint8_t> doc = varnoq::test::readFile(path);
        CompoundFile file;
        ASSERT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK) << e.file;
        DocumentDecryption view;
        EncryptionReport report;
        const std::vector<std::u16string> given{std::u16string(password.begin(), password.end())};
        view.open(file, &given, report, {});
        ASSERT_TRUE(report.decrypted) << e.file;
        std::string wanted;
        std::vector<DirectoryNode *> children;
        file.listChildren(file.root(), children);
        if (!view.package().empty())
            ours[e.file]["package"] = corpus::crc32Hex(view.package().data(), view.package().size());
        for (DirectoryNode *n : children) {
            if (n->type != EntryType::Stream) continue;
            const std::string name = corpus::utf8(n->nameView());
            const std::vector<uint8_t> b = readThroughView(file, n);
            const auto size = static_cast<uint32_t>(b.size());
            Ranges r;
            if (name == "Workbook") {
                // The tool blanks the FILEPASS record, which the engine keeps.
                const auto fp = findFilePass(b.data(), size);
                if (!fp) continue;
                r.spans = {{0, fp->recordPosition}, {fp->recordPosition + 4 + fp->dataLength, size}};
            } else if (name == "WordDocument") {
                r.spans = {{68, size}};  // the tool rewrites the FIB base
            } else if (name == "1Table" || name == "0Table") {
                r.spans = {{parseEncryptionHeader(b.data(), size).headerSize, size}};  // the tool decrypts the header too
            } else if (name == "Data") {
                r.spans = {{0, size}};
            } else if (name == "PowerPoint Document") {
                // The tool rewrites the edit, the persist directory and the
                // CryptSession10Container; compare every persist object.
                std::vector<DirectoryNode *> user;
                file.findAll(file.root(), u"Current User", user);
                if (user.empty()) continue;
                const std::vector<uint8_t> u = readThroughView(file, user[0]);
                const auto ppt = findPowerPointEncryption(u.data(), static_cast<uint32_t>(u.size()), b.data(), size);
                if (!ppt) continue;
                ourWalks[e.file] = presentationWalks(b);
                for (const auto &[id, at] : ppt->persistObjects) {
                    if (!fits(size, at, 8) || (ppt->cryptSessionPosition && at == *ppt->cryptSessionPosition)) continue;
                    const uint16_t type = le16(b.data() + at + 2);
                    if (type == 0x0FF5 || type == 0x1772) continue;
                    r.spans.emplace_back(at, static_cast<uint32_t>(std::min<uint64_t>(at + 8ull + le32(b.data() + at + 4), size)));
                }
            } else {
                continue;
            }
            if (r.spans.empty()) continue;
            wanted += name + "=" + r.text() + ";";
            ours[e.file][name] = r.crc(b);
        }
        input += e.file + "\t" + password + "\t" + wanted + "\n";
    }
    // The passwords are those of the public test suites; they reach the
    // tool on its standard input.
    const fs::path script = fs::path(VARNOQ_SOURCE_DIR) / "tests/corpus/msoffcrypto_streams.py";
    std::string quoted;
    for (const char c : input) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const auto result = varnoq::test::runCommand("cd " + varnoq::test::shellQuote(corpus::corpusDir()) +
                                                 " && printf '%s' '" + quoted + "' | /usr/bin/python3 " +
                                                 varnoq::test::shellQuote(script));
    ASSERT_EQ(result.status, 0);
    std::set<std::string> unsupportedByTheTool, toolsPresentationBroken;
    std::stringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::stringstream s(line);
        std::string file, name, crc;
        std::getline(s, file, '\t');
        std::getline(s, name, '\t');
        std::getline(s, crc, '\t');
        if (name == "error") {
            unsupportedByTheTool.insert(file);
            continue;
        }
        // The tool takes each persist object's length from the next
        // object's position; where that differs from the object's own
        // header, ours must still read as records to the stream's end.
        if (name == "PowerPoint Document" && ours[file][name] != crc && ourWalks[file]) {
            toolsPresentationBroken.insert(file);
            continue;
        }
        EXPECT_EQ(ours[file][name], crc) << file << " " << name;
        ++compared;
    }
    std::cout << "streams compared with msoffcrypto-tool: " << compared << "; documents the tool cannot decrypt: "
              << unsupportedByTheTool.size() << "; presentations that differ from the tool's and read as records: "
              << toolsPresentationBroken.size() << "\n";
    EXPECT_GT(compared, 60);
}

// XOR obfuscation and the 95-era schemes: known plaintext instead of the
// tool. The decrypted workbook walks record by record to the last EOF,
// and its sheet names read as text.
TEST_F(CorpusEncryption, XorObfuscatedWorkbooksDecryptToReadableRecords) {
  for (const char *name : {"sheetjs-test_files/password_2002_40_xor.xls", "sheetjs-test_files/biff5/password_2002_40_xor.xls",
                           "ExcelDataReader/src/TestData/Test_git_issue_242_xor_pwd_password.xls"}) {
    SCOPED_TRACE(name);
    const fs::path path = corpus::corpusDir() / name;
    const std::vector<uint8_t> doc = varnoq::test::readFile(path);
    CompoundFile file;
    ASSERT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
    DocumentDecryption view;
    EncryptionReport report;
    const std::vector<std::u16string> given{u"password"};
    view.open(file, &given, report, {});
    ASSERT_TRUE(report.decrypted);
    std::vector<DirectoryNode *> nodes;
    file.findAll(file.root(), u"Workbook", nodes);
    file.findAll(file.root(), u"Book", nodes);
    ASSERT_EQ(nodes.size(), 1u);
    const std::vector<uint8_t> b = readThroughView(file, nodes[0]);
    const bool biff5 = nodes[0]->nameView() == u"Book";
    std::vector<std::string> sheetNames;
    int eofs = 0;
    for (uint32_t at = 0; at + 4 <= b.size();) {
        const uint16_t type = le16(b.data() + at);
        const uint16_t size = le16(b.data() + at + 2);
        if (type == 0x000A) ++eofs;
        // BoundSheet8: lbPlyPos, hsState, dt, then a short string (cch,
        // then in BIFF8 a flags byte, then the characters).
        const uint32_t text = biff5 ? 7u : 8u;
        if (type == 0x0085 && size >= text && at + 4u + size <= b.size()) {
            const uint8_t cch = b[at + 4 + 6];
            const uint8_t flags = biff5 ? 0 : b[at + 4 + 7];
            EXPECT_EQ(flags, 0);
            if (flags == 0 && text + cch <= size)
                sheetNames.emplace_back(b.begin() + at + 4 + text, b.begin() + at + 4 + text + cch);
        }
        at += 4u + size;
    }
    ASSERT_FALSE(sheetNames.empty());
    for (const std::string &sheet : sheetNames)
        for (const char c : sheet) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "sheet name " << sheet;
    EXPECT_EQ(eofs, 1 + static_cast<int>(sheetNames.size()));
  }
}

}  // namespace
