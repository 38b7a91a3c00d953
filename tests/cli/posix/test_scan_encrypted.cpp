// varnoq-scan on encrypted documents: the line and the count of one it
// could not open, the alert options, passwords from a file and from
// standard input (never echoed), and --alert-macros.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/posix/scanner_process.h"
#include "testing/office_encryptor.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"

namespace fs = std::filesystem;
using varnoq::test::runScanner;
using varnoq::test::ScanRun;

namespace {

const std::string kPassword = "Secret-99";

// root/
//   locked.xls   macro-sheet test virus, encrypted with kPassword
//   velvet.xls   the same, encrypted with the default password
//   macros.xls   a harmless VBA project
class ScanEncrypted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(varnoq::test::scannerPath()));
        root_ = temp_.path() / "root";
        fs::create_directories(root_);
        const auto sheet = varnoq::test::excelMacroSheetWorkbook(varnoq::test::kTestStringMacroSheet);
        // The encryptor takes the password as UTF-16, so it is written out again here. It must
        // stay equal to kPassword, or the tests that supply the password can no longer open
        // locked.xls.
        varnoq::test::writeFile(root_ / "locked.xls", varnoq::test::encryptBinaryDocument(
                                                          sheet, varnoq::test::TestCipher::Rc4CryptoApi, u"Secret-99"));
        varnoq::test::writeFile(root_ / "velvet.xls", varnoq::test::encryptBinaryDocument(
                                                          sheet, varnoq::test::TestCipher::Rc4, u"VelvetSweatshop"));
        varnoq::test::writeFile(root_ / "macros.xls",
                                varnoq::test::excelVbaWorkbook("Attribute VB_Name = \"Module1\"\r\nSub Hi()\r\nEnd Sub\r\n"));
        // The right password stands on the second line, so a scanner that gives up after the first
        // entry fails. The two lines also end differently, one in CR LF and one in LF.
        varnoq::test::writeText(temp_.path() / "passwords.txt", "wrong\r\n" + kPassword + "\n");
        // velvet.xls serves as the probe because it needs no password option: a failure here
        // points at detection and not at the reading of passwords.
        const ScanRun probe = scan({"--no-summary", at("velvet.xls")});
        // A scanner that stopped detecting fails these tests instead of skipping them.
        ASSERT_EQ(probe.exitCode, 1) << "the built scanner does not detect the macro-sheet test virus";
    }
    ScanRun scan(const std::vector<std::string> &args) { return runScanner(args, temp_.path()); }
    std::string at(const std::string &relative) const { return (root_ / relative).string(); }
    // Finds the name by its pattern. If no signature has that pattern the result is empty, and the
    // expected lines built from it then hold no virus name.
    std::string sheetName() const {
        for (const auto &s : varnoq::test::kDefaultSignatures)
            if (s.pattern == varnoq::test::kTestStringMacroSheet) return std::string(s.name);
        return {};
    }

    varnoq::test::TempFolder temp_;
    fs::path root_;
};

TEST_F(ScanEncrypted, NotOpenedIsNeverOkIsCountedAndAloneExitsZero) {
    const ScanRun alone = scan({at("locked.xls")});
    EXPECT_EQ(alone.exitCode, 0);
    EXPECT_TRUE(alone.hasLine(at("locked.xls") + ": encrypted, contents not scanned")) << alone.out;
    EXPECT_TRUE(alone.hasLine("Encrypted: 1")) << alone.out;
    // The exit code 1 comes from velvet.xls, since locked.xls alone has just given 0. An unopened
    // document must not hide a finding in the same run.
    const ScanRun both = scan({"--no-summary", at("locked.xls"), at("velvet.xls")});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_TRUE(both.hasLine(at("velvet.xls") + ": " + sheetName() + " FOUND")) << both.out;
}

TEST_F(ScanEncrypted, AlertOptionsReportTheClamscanName) {
    // Both options must give the same name for this file. The document still counts as encrypted
    // in the summary although it is now also a finding.
    for (const char *option : {"--alert-encrypted-doc", "--alert-encrypted"}) {
        const ScanRun run = scan({option, at("locked.xls")});
        EXPECT_EQ(run.exitCode, 1) << option;
        EXPECT_TRUE(run.hasLine(at("locked.xls") + ": Heuristics.Encrypted.OLE2 FOUND")) << option << run.out;
        EXPECT_TRUE(run.hasLine("Encrypted: 1")) << option << run.out;
    }
    // A document the default password opens is scanned, not alerted.
    const ScanRun velvet = scan({"--no-summary", "--alert-encrypted-doc", at("velvet.xls")});
    EXPECT_TRUE(velvet.hasLine(at("velvet.xls") + ": " + sheetName() + " FOUND")) << velvet.out;
}

TEST_F(ScanEncrypted, PasswordsFromAFileOrStandardInputOpenItAndAreNeverEchoed) {
    // Without --no-summary a summary follows, so the file's own JSON object is the first line.
    const ScanRun fromFile = scan({"--json", "--password-file", (temp_.path() / "passwords.txt").string(), at("locked.xls")});
    EXPECT_EQ(fromFile.exitCode, 1);
    ASSERT_FALSE(fromFile.lines.empty());
    const auto j = nlohmann::json::parse(fromFile.lines[0]);
    EXPECT_EQ(j["status"], "found");
    EXPECT_EQ(j["name"], sheetName());
    EXPECT_EQ(j["encrypted"], true);
    EXPECT_EQ(j["encryption"], "rc4-cryptoapi");
    EXPECT_EQ(j["opened_with"], "given");
    EXPECT_FALSE(fromFile.mentions(kPassword));
    EXPECT_EQ(fromFile.err.find(kPassword), std::string::npos);

    const fs::path out = temp_.path() / "stdin.out";
    // The "-" makes standard input the password file, and printf feeds it. The output redirection
    // comes before 2>&1, so both streams land in one file and a single search for the password
    // covers them.
    const std::string command = "printf '%s\\n' " + varnoq::test::shellQuote(kPassword) + " | " +
                                varnoq::test::shellQuote(varnoq::test::scannerPath().string()) +
                                " --no-summary --password-file - " + varnoq::test::shellQuote(at("locked.xls")) + " >" +
                                varnoq::test::shellQuote(out.string()) + " 2>&1";
    // A pipeline's status is that of its last command, so this is the scanner's exit code and not
    // printf's. WEXITSTATUS has a meaning only once WIFEXITED holds.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string said = varnoq::test::slurp(out);
    EXPECT_NE(said.find(sheetName() + " FOUND"), std::string::npos) << said;
    EXPECT_EQ(said.find(kPassword), std::string::npos);

    // The first password given is wrong, so the option has to accept repetition and the scanner
    // must not stop at the first value.
    const ScanRun repeated = scan({"--no-summary", "--password", "x", "--password", kPassword, at("locked.xls")});
    EXPECT_TRUE(repeated.hasLine(at("locked.xls") + ": " + sheetName() + " FOUND")) << repeated.out;
}

TEST_F(ScanEncrypted, JsonOfANotOpenedDocumentGivesTheReason) {
    const ScanRun run = scan({"--json", at("locked.xls")});
    // One line for the file and one for the summary, which is read from the end below.
    ASSERT_GE(run.lines.size(), 2u);
    const auto j = nlohmann::json::parse(run.lines[0]);
    EXPECT_EQ(j["status"], "encrypted");
    EXPECT_EQ(j["encrypted"], true);
    EXPECT_FALSE(j.contains("opened_with"));
    EXPECT_EQ(j["reason"], "no known password opens it");
    const auto summary = nlohmann::json::parse(run.lines.back());
    EXPECT_EQ(summary["summary"]["encrypted"], 1);
}

TEST_F(ScanEncrypted, AlertMacrosReportsEveryMacroDocument) {
    const ScanRun run = scan({"--no-summary", "--alert-macros", at("macros.xls"), at("velvet.xls")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.hasLine(at("macros.xls") + ": Heuristics.OLE2.ContainsMacros FOUND")) << run.out;
    // A virus found keeps its own name.
    EXPECT_TRUE(run.hasLine(at("velvet.xls") + ": " + sheetName() + " FOUND")) << run.out;
    // The same file without the option is OK, which shows that the finding above came from
    // --alert-macros alone.
    const ScanRun without = scan({"--no-summary", at("macros.xls")});
    EXPECT_EQ(without.exitCode, 0);
    EXPECT_TRUE(without.hasLine(at("macros.xls") + ": OK")) << without.out;
}

}  // namespace
