// varnoq-sigtool build and dump, and the signature source format under
// them: names, errors with file and line, and build -> dump -> build giving
// the same bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_format.h"
#include "testing/cfb_builder.h"
#include "testing/run_command.h"
#include "testing/signature_writer.h"
#include "tools/sigtool/sigsource.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using varnoq::sigtool::SourceEntry;
using varnoq::sigtool::SourceError;

namespace {

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string quoted(const fs::path &p) { return varnoq::test::shellQuote(p); }

class Sigtool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }

    // Exit code; standard output and error land in out_ and err_.
    int run(const std::string &args) {
        const fs::path err = dir_ / "stderr.txt";
        // The subshell keeps this redirection of standard error.
        const auto result = varnoq::test::runCommand("(" + varnoq::test::builtTool("varnoq-sigtool") + " " + args +
                                                     " 2>" + quoted(err) + ")");
        out_ = result.out;
        err_ = readText(err);
        return result.status;
    }

    void expectSameFiles(const fs::path &a, const fs::path &b) {
        for (const char *name : {"qz100031.qzi", "qz100031.qzr"}) {
            ASSERT_TRUE(fs::exists(a / name)) << a / name;
            EXPECT_EQ(readText(a / name), readText(b / name)) << name;
        }
    }

    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
    std::string out_, err_;
};

// Everything the records can hold that a plain source does not show: codes
// without a row, a group that is counted but not stored, attributes, raw
// sub-signatures (also shorter than 4 bytes, and a zero one between two),
// quoted names with bytes outside ASCII, hex and text patterns.
const char kAwkwardSource[] = R"src(# comment line
signature Virus.MSWord.Plain          # trailing comment
    group VbaModuleSource
    sub offset=0 slack=65535 "Sub AutoOpen()" 0D0A "  Options.VirusProtection = False"
end

signature <47>.<29>.NoRows
    group 9
    attributes 3 250
end

signature <0>.MSExcel.Zero.Category
    group 8
    sub offset=4000000000 slack=0 length=2 anchor=0x00004241 crc=0x12345678
    sub offset=0 slack=0 length=0 anchor=0 crc=0
    sub offset=1 slack=2 DEADBEEF00
end

signature "Worm.Macro.Sp ce\x80\xff#q"
    group 0x06
    sub offset=0x10 slack=0x20 "quote \" and backslash \\ and tab\t"
end

signature Trojan-Downloader.MSProject.ABCDEFGHIJKLMNOPQRST
    group MacroHeuristic
end
)src";

TEST(SourceNames, ParsedAgainstBothTables) {
    struct Case {
        const char *name;
        int category;  // -1: an error is expected
        int platform;
        const char *text;
    };
    const Case cases[] = {
        {"Virus.MSWord.Abc", 45, 14, "Abc"},
        {"Virus.MSWord.Melissa.A", 45, 14, "Melissa.A"},
        {"Trojan-DDoS.Win32.X", 36, 22, "X"},
        {"<47>.MSWord.Abc", 47, 14, "Abc"},
        {"<0>.<0>.Abc", 0, 0, "Abc"},
        {"Virus.<255>.", 45, 255, ""},
        {"Virus.MSWord.ABCDEFGHIJKLMNOPQRST", 45, 14, "ABCDEFGHIJKLMNOPQRST"},
        {"Virus.MSWord.ABCDEFGHIJKLMNOPQRSTU", -1, 0, "at most 20"},
        {"Virus.MSWurd.Abc", -1, 0, "unknown platform prefix 'MSWurd'"},
        {"Virs.MSWord.Abc", -1, 0, "unknown category prefix 'Virs'"},
        {"virus.msword.Abc", -1, 0, "unknown category prefix"},  // the tables' spelling
        {"Virus.Abc", -1, 0, "Category.Platform.Text"},
        {"<256>.MSWord.Abc", -1, 0, "unknown category prefix"},
        {"Virus..Abc", -1, 0, "unknown platform prefix ''"},
    };
    for (const Case &c : cases) {
        std::string error;
        const auto parsed = varnoq::sigtool::parseVirusName(c.name, error);
        if (c.category < 0) {
            EXPECT_FALSE(parsed) << c.name;
            EXPECT_NE(error.find(c.text), std::string::npos) << c.name << ": " << error;
            continue;
        }
        ASSERT_TRUE(parsed) << c.name << ": " << error;
        EXPECT_EQ(parsed->category, c.category) << c.name;
        EXPECT_EQ(parsed->platform, c.platform) << c.name;
        EXPECT_EQ(parsed->text, c.text) << c.name;
        // The writer spells it back the same way, and it composes as the
        // loader would.
        EXPECT_EQ(varnoq::sigtool::formatVirusName(parsed->category, parsed->platform, parsed->text), c.name);
    }
}

struct ErrorCase {
    const char *what;
    const char *source;
    int line;
    const char *message;
};

TEST(SourceErrors, EachNamesItsLine) {
    const ErrorCase cases[] = {
        {"unknown prefix", "signature Virus.MSWurd.A\n group 6\n sub \"ABCD\"\nend\n", 1, "unknown platform prefix"},
        {"name text too long", "\nsignature Virus.MSWord.ABCDEFGHIJKLMNOPQRSTUVW\n group 6\n sub \"ABCD\"\nend\n", 2,
         "at most 20"},
        {"pattern too short", "signature Virus.MSWord.A\n group 6\n sub \"ABC\"\nend\n", 3, "anchor needs at least 4"},
        {"hex pattern too short", "signature Virus.MSWord.A\n group 6\n sub 414243\nend\n", 3, "anchor needs"},
        {"slack over 16 bits", "signature Virus.MSWord.A\n group 6\n sub slack=65536 \"ABCD\"\nend\n", 3,
         "slack '65536' out of range"},
        {"length over 16 bits", "signature Virus.MSWord.A\n group 6\n sub length=70000\nend\n", 3,
         "length '70000' out of range"},
        {"offset over 32 bits", "signature Virus.MSWord.A\n group 6\n sub offset=4294967296 \"ABCD\"\nend\n", 3,
         "offset"},
        {"pattern over 16 bits", nullptr, 3, "at most 65535"},
        {"four sub-signatures",
         "signature Virus.MSWord.A\n group 6\n sub \"ABCD\"\n sub \"ABCD\"\n sub \"ABCD\"\n sub \"ABCD\"\nend\n", 6,
         "more than three sub-signatures"},
        {"pattern and raw fields", "signature Virus.MSWord.A\n group 6\n sub length=4 \"ABCD\"\nend\n", 3,
         "not both"},
        {"nothing to match", "signature Virus.MSWord.A\n group 6\nend\n", 3, "would match every span"},
        {"no group", "signature Virus.MSWord.A\n sub \"ABCD\"\nend\n", 3, "no 'group'"},
        {"unknown group", "signature Virus.MSWord.A\n group VbaSource\n sub \"ABCD\"\nend\n", 2, "unknown group"},
        {"group over 255", "signature Virus.MSWord.A\n group 256\n sub \"ABCD\"\nend\n", 2, "unknown group"},
        {"missing end", "signature Virus.MSWord.A\n group 6\n sub \"ABCD\"\n", 1, "no 'end'"},
        {"next entry before end", "signature Virus.MSWord.A\n group 6\nsignature Virus.MSWord.B\n", 3,
         "before the 'end'"},
        {"statement outside an entry", "group 6\n", 1, "outside an entry"},
        {"unclosed quote", "signature Virus.MSWord.A\n group 6\n sub \"ABCD\nend\n", 3, "not closed"},
        {"bad hex", "signature Virus.MSWord.A\n group 6\n sub 41424\nend\n", 3, "bad pattern '41424'"},
        {"unknown field", "signature Virus.MSWord.A\n group 6\n sub slak=3 \"ABCD\"\nend\n", 3, "unknown field"},
        {"unknown keyword", "signature Virus.MSWord.A\n grup 6\nend\n", 2, "unknown keyword"},
        {"attribute over 8 bits", "signature Virus.MSWord.A\n group 6\n attributes 1 256\n sub \"ABCD\"\nend\n", 3,
         "attribute"},
    };
    for (const ErrorCase &c : cases) {
        std::string source;
        if (c.source != nullptr) {
            source = c.source;
        } else {
            source = "signature Virus.MSWord.A\n group 6\n sub \"" + std::string(65536, 'x') + "\"\nend\n";
        }
        std::vector<SourceEntry> entries;
        std::vector<SourceError> errors;
        varnoq::sigtool::parseSource(source, "case.vsig", entries, errors);
        ASSERT_FALSE(errors.empty()) << c.what;
        EXPECT_EQ(errors[0].line, c.line) << c.what << ": " << errors[0].format();
        EXPECT_EQ(errors[0].file, "case.vsig");
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << c.what << ": " << errors[0].message;
        EXPECT_EQ(errors[0].format().rfind("case.vsig:" + std::to_string(c.line) + ": error: ", 0), 0u);
    }
}

TEST(SourceFormat, PatternsGiveAnchorAndCrcAndSurviveTheWriter) {
    std::vector<SourceEntry> entries;
    std::vector<SourceError> errors;
    varnoq::sigtool::parseSource(kAwkwardSource, "awkward.vsig", entries, errors);
    ASSERT_TRUE(errors.empty()) << errors[0].format();
    ASSERT_EQ(entries.size(), 5u);

    const std::string first = "Sub AutoOpen()\r\n  Options.VirusProtection = False";
    const auto expected = varnoq::sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>(first.data()),
                                                           first.size(), 0, 65535);
    EXPECT_EQ(entries[0].definition.subs[0].crc, expected.crc);
    EXPECT_EQ(entries[0].definition.subs[0].anchor, 0x20627553u);  // "Sub "
    EXPECT_EQ(entries[0].definition.subs[0].length, first.size());
    EXPECT_EQ(entries[1].definition.category, 47);
    EXPECT_EQ(entries[1].definition.platform, 29);
    EXPECT_EQ(entries[1].definition.group, 9);
    EXPECT_EQ(entries[1].definition.attributeB, 250);
    EXPECT_EQ(entries[2].definition.subs[0].offset, 4000000000u);
    EXPECT_EQ(entries[2].definition.subs[2].length, 5);
    EXPECT_EQ(entries[3].definition.nameText, "Sp ce\x80\xff#q");
    EXPECT_EQ(entries[3].definition.group, 6);
    EXPECT_EQ(entries[3].line, 19);

    // Written (with the pattern bytes) and read again: the same entries.
    std::string text;
    for (const SourceEntry &e : entries) text += varnoq::sigtool::formatEntry(e, std::nullopt);
    std::vector<SourceEntry> again;
    varnoq::sigtool::parseSource(text, "again.vsig", again, errors);
    ASSERT_TRUE(errors.empty()) << errors[0].format() << "\n" << text;
    ASSERT_EQ(again.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(again[i].definition, entries[i].definition) << i << "\n" << text;
        EXPECT_EQ(again[i].patterns, entries[i].patterns) << i;
    }
}

TEST_F(Sigtool, BuildDumpBuildGivesTheSameBytes) {
    writeText(dir_ / "a.vsig", kAwkwardSource);
    writeText(dir_ / "b.vsig", "signature Email-Worm.MSOutlook.Second.File\n group WordTextWindow\n"
                               " sub offset=898 slack=100 \"SECOND-FILE\"\nend\n");
    ASSERT_EQ(run("build " + quoted(dir_ / "a.vsig") + " " + quoted(dir_ / "b.vsig") + " -o " + quoted(dir_ / "one")),
              0)
        << err_;
    ASSERT_EQ(run("dump " + quoted(dir_ / "one")), 0) << err_;
    const std::string dumped = out_;
    EXPECT_NE(dumped.find("# id 5 (virusId 0x11000005)"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("signature <47>.<29>.NoRows"), std::string::npos) << dumped;
    writeText(dir_ / "dumped.vsig", dumped);
    ASSERT_EQ(run("build " + quoted(dir_ / "dumped.vsig") + " -o " + quoted(dir_ / "two")), 0) << err_;
    expectSameFiles(dir_ / "one", dir_ / "two");
    // And the dump of the rebuilt files is the same text (paths aside).
    ASSERT_EQ(run("dump " + quoted(dir_ / "two" / "qz100031.qzi") + " " + quoted(dir_ / "two" / "qz100031.qzr")), 0);
    EXPECT_EQ(out_.substr(out_.find("\n# id")), dumped.substr(dumped.find("\n# id")));

    // The engine reads what build wrote: group 9 is counted, not stored.
    varnoq::SignatureDatabase db;
    ASSERT_EQ(db.loadFolder(dir_ / "one"), ENGINE_OK);
    EXPECT_EQ(db.entryCounter(), 6u);
    EXPECT_STREQ(db.group(6).at(0).name.data(), "Virus.MSWord.Plain");
    EXPECT_EQ(db.group(6).at(1).identifier, 3u);
    EXPECT_STREQ(db.group(6).at(1).name.data(), "Worm.Macro.Sp ce\x80\xff#q");
    EXPECT_STREQ(db.group(8).at(0).name.data(), "MSExcel.Zero.Category");
    EXPECT_STREQ(db.group(7).at(0).name.data(), "Trojan-Downloader.MSProject.ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(db.group(1).at(0).subs[0].offset, 898u);
}

TEST_F(Sigtool, DumpReadsWhatTheTestWriterWrites) {
    varnoq::test::SignatureDatabaseWriter w;
    w.addPattern(varnoq::SignatureGroup::MacroSheet, "Writer", "WRITER-PATTERN", varnoq::test::kPlatformMSExcel);
    w.writeFolder(dir_ / "w");
    ASSERT_EQ(run("dump " + quoted(dir_ / "w") + " -o " + quoted(dir_ / "w.vsig")), 0) << err_;
    ASSERT_EQ(run("build " + quoted(dir_ / "w.vsig") + " -o " + quoted(dir_ / "rebuilt")), 0) << err_;
    expectSameFiles(dir_ / "w", dir_ / "rebuilt");
}

TEST_F(Sigtool, TheShippedSourceRoundTrips) {
    const fs::path source = fs::path(VARNOQ_SOURCE_DIR) / "signatures" / "default.vsig";
    ASSERT_EQ(run("build " + quoted(source) + " -o " + quoted(dir_ / "one")), 0) << err_;
    // The same as the build's own bin/qz3.
    expectSameFiles(dir_ / "one", fs::path(VARNOQ_BIN_DIR) / "qz3");
    ASSERT_EQ(run("dump " + quoted(dir_ / "one") + " -o " + quoted(dir_ / "d.vsig")), 0) << err_;
    ASSERT_EQ(run("build " + quoted(dir_ / "d.vsig") + " -o " + quoted(dir_ / "two")), 0) << err_;
    expectSameFiles(dir_ / "one", dir_ / "two");
}

TEST_F(Sigtool, BuildErrorsNameFileAndLineAndWriteNothing) {
    writeText(dir_ / "good.vsig", "signature Virus.MSWord.Good\n group 6\n sub \"GOOD\"\nend\n");
    writeText(dir_ / "bad.vsig", "# first line\nsignature Virus.MSWord.Bad\n group 6\n sub \"BA\"\nend\n"
                                 "signature Virus.NoSuch.X\n group 6\n sub \"ABCD\"\nend\n");
    EXPECT_EQ(run("build " + quoted(dir_ / "good.vsig") + " " + quoted(dir_ / "bad.vsig") + " -o " +
                  quoted(dir_ / "out")),
              1);
    EXPECT_NE(err_.find((dir_ / "bad.vsig").string() + ":4: error: pattern of 2 bytes"), std::string::npos) << err_;
    EXPECT_NE(err_.find((dir_ / "bad.vsig").string() + ":6: error: unknown platform prefix 'NoSuch'"),
              std::string::npos)
        << err_;
    EXPECT_FALSE(fs::exists(dir_ / "out"));

    // An existing database stays as it was.
    ASSERT_EQ(run("build " + quoted(dir_ / "good.vsig") + " -o " + quoted(dir_ / "kept")), 0) << err_;
    const std::string before = readText(dir_ / "kept" / "qz100031.qzr");
    EXPECT_EQ(run("build " + quoted(dir_ / "bad.vsig") + " -o " + quoted(dir_ / "kept")), 1);
    EXPECT_EQ(readText(dir_ / "kept" / "qz100031.qzr"), before);
    EXPECT_EQ(fs::directory_iterator(dir_ / "kept") == fs::directory_iterator(), false);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_ / "kept")) ++files;
    EXPECT_EQ(files, 2u);

    EXPECT_EQ(run("build " + quoted(dir_ / "missing.vsig") + " -o " + quoted(dir_ / "out")), 1);
    EXPECT_NE(err_.find("missing.vsig"), std::string::npos);
    EXPECT_EQ(run("build " + quoted(dir_ / "good.vsig")), 2);  // no -o
}

TEST_F(Sigtool, KeysAreOptionsAndWeakKeysAreRefused) {
    writeText(dir_ / "k.vsig", "signature Virus.MSWord.Keyed\n group 6\n sub \"KEYED\"\nend\n");
    const std::string keys = " --key 0123456789ABCDEF133457799BBCDFF1 --key-string abc";
    ASSERT_EQ(run("build " + quoted(dir_ / "k.vsig") + " -o " + quoted(dir_ / "k") + keys), 0) << err_;
    ASSERT_EQ(run("dump " + quoted(dir_ / "k") + keys), 0) << err_;
    EXPECT_NE(out_.find("signature Virus.MSWord.Keyed"), std::string::npos) << out_;
    // The engine's keys see other name records.
    varnoq::SignatureDatabase db;
    ASSERT_EQ(db.loadFolder(dir_ / "k"), ENGINE_OK);
    EXPECT_STRNE(db.group(6).at(0).name.data(), "Virus.MSWord.Keyed");

    EXPECT_EQ(run("build " + quoted(dir_ / "k.vsig") + " -o " + quoted(dir_ / "weak") +
                  " --key 0101010101010101133457799BBCDFF1"),
              2);
    EXPECT_FALSE(fs::exists(dir_ / "weak"));
    EXPECT_EQ(run("dump " + quoted(dir_ / "k") + " --key 0123"), 2);
}

TEST_F(Sigtool, VerifyTellsAnIntactDatabaseFromADamagedOne) {
    writeText(dir_ / "v.vsig", "signature Virus.MSWord.Verified\n group 6\n sub \"VERIFIED-PATTERN\"\nend\n");
    ASSERT_EQ(run("build " + quoted(dir_ / "v.vsig") + " -o " + quoted(dir_ / "v")), 0) << err_;
    EXPECT_EQ(run("verify " + quoted(dir_ / "v")), 0) << out_ << err_;
    EXPECT_NE(out_.find("qz100031.qzr: 1 records, body check "), std::string::npos) << out_;
    EXPECT_NE(out_.find("database: loads, 1 signatures"), std::string::npos) << out_;

    // One bit of the signature body flipped: damaged, and refused.
    const fs::path qzr = dir_ / "v" / "qz100031.qzr";
    std::string bytes = readText(qzr);
    bytes[60] = static_cast<char>(bytes[60] ^ 0x10);
    writeText(qzr, bytes);
    EXPECT_EQ(run("verify " + quoted(dir_ / "v")), 1) << out_;
    EXPECT_NE(out_.find(": damaged"), std::string::npos) << out_;
    EXPECT_NE(out_.find("database: refused (status 0x10000009)"), std::string::npos) << out_;
    varnoq::SignatureDatabase db;
    EXPECT_EQ(db.loadFolder(dir_ / "v"), ENGINE_E_EXCEPTION);

    // Without a check value (an older writer): not checked, loads.
    for (int i = 4; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = 0;
    writeText(qzr, bytes);
    EXPECT_EQ(run("verify " + quoted(dir_ / "v")), 0) << out_;
    EXPECT_NE(out_.find("no body check"), std::string::npos) << out_;
}

TEST_F(Sigtool, DumpReportsWhatItCannotRead) {
    EXPECT_EQ(run("dump " + quoted(dir_ / "nothing")), 1);
    EXPECT_NE(err_.find("cannot open"), std::string::npos) << err_;
    const auto images = varnoq::sigfile::headerOnlyImages();
    fs::create_directories(dir_ / "empty");
    varnoq::test::writeFileBytes(dir_ / "empty" / "qz100031.qzi", images.index);
    varnoq::test::writeFileBytes(dir_ / "empty" / "qz100031.qzr", images.signatures);
    EXPECT_EQ(run("dump " + quoted(dir_ / "empty")), 1);
    EXPECT_NE(err_.find("only its header"), std::string::npos) << err_;
}

}  // namespace
