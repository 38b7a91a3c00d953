// varnoq-sigtool extract and derive: the spans a scan would match, and a
// signature made from one of them that a scan then reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run_command.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"

namespace fs = std::filesystem;
using namespace varnoq::test;

namespace {

CommandResult runSigtool(const std::string &args) { return runCommand(builtTool("varnoq-sigtool") + " " + args); }

std::vector<nlohmann::json> lines(const std::string &text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

class SigtoolSpans : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }
    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
};

TEST_F(SigtoolSpans, ExtractListsTheSpansInProbeOrder) {
    const std::string source = "Attribute VB_Name = \"Module1\"\r\nSub A()\r\nEnd Sub\r\n";
    const fs::path doc = dir_ / "vba.doc";
    writeFile(doc, wordVbaDocument(source));
    const fs::path text = dir_ / "plain.txt";
    writeFile(text, {'h', 'i'});
    const CommandResult r = runSigtool("extract '" + doc.string() + "' '" + text.string() + "' --out '" + (dir_ / "out").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    // Module as stored, its source, the Word window, then the text file.
    EXPECT_EQ(got[0]["probe"], "vba-stream");
    EXPECT_EQ(got[0]["group"], 4);
    EXPECT_EQ(got[0]["stream"], "Macros/VBA/Module1");
    EXPECT_EQ(got[1]["probe"], "vba-source");
    EXPECT_EQ(got[1]["group"], 6);
    EXPECT_EQ(got[1]["length"], source.size());
    EXPECT_EQ(got[0]["origin"], "cache");  // the list that named the module
    EXPECT_EQ(got[1]["origin"], "cache");
    EXPECT_EQ(got[2]["probe"], "word-window");
    EXPECT_EQ(got[2]["stream"], "WordDocument");
    EXPECT_FALSE(got[2].contains("origin"));
    EXPECT_EQ(got[3]["status"], "0x1000000C");
    // --out wrote the span bytes: the decompressed source as it was written.
    const auto written = readFile(got[1]["out"].get<std::string>());
    EXPECT_EQ(std::string(written.begin(), written.end()), source);

    // Office 2010 and later: the module comes from the dir stream.
    const fs::path later = dir_ / "vba2010.doc";
    writeFile(later, wordVbaDocument(source, {}, VbaWriter::Office2010));
    const auto spans = lines(runSigtool("extract '" + later.string() + "'").out);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0]["stream"], "Macros/VBA/Module1");
    EXPECT_EQ(spans[0]["origin"], "dir");
    EXPECT_EQ(spans[1]["origin"], "dir");
    EXPECT_EQ(spans[1]["length"], source.size());
}

TEST_F(SigtoolSpans, DeriveMakesASignatureThatTheScanReports) {
    struct Case {
        const char *probe;
        const char *stream;
        std::vector<uint8_t> doc;
    } cases[] = {
        {"vba-source", "Macros/VBA/Module1", wordVbaDocument(heuristicMacroSource().substr(0, 600))},
        {"vba-stream", "Macros/VBA/Module1", wordVbaDocument("Sub B()\r\nEnd Sub\r\n", "some compiled bytes 12345")},
        {"word-macro", "WordDocument", word6MacroDocument("SUB MAIN\rMSGBOX \"HELLO FROM WORDBASIC\"\rEND SUB\r")},
        {"macro-sheet", "Workbook", excelMacroSheetWorkbook("=ALERT(\"hello\")")},
    };
    int n = 0;
    for (const Case &c : cases) {
        const fs::path doc = dir_ / ("sample" + std::to_string(n) + ".bin");
        writeFile(doc, c.doc);
        const CommandResult derived = runSigtool("derive '" + doc.string() + "' --probe " + c.probe + " --stream '" + c.stream +
                                       "' --name Virus.MSWord.Derived" + std::to_string(n));
        ASSERT_EQ(derived.status, 0) << c.probe;
        const fs::path source = dir_ / ("derived" + std::to_string(n) + ".vsig");
        writeFile(source, std::vector<uint8_t>(derived.out.begin(), derived.out.end()));
        const fs::path db = dir_ / ("db" + std::to_string(n));
        ASSERT_EQ(runSigtool("build '" + source.string() + "' -o '" + db.string() + "'").status, 0) << derived.out;

        varnoq::Engine engine;
        ASSERT_EQ(engine.loadFolder(db), ENGINE_OK);
        ScanResult result{};
        ASSERT_EQ(engine.scanFile(doc, result, 0), ENGINE_OK);
        EXPECT_EQ(result.detected, 1) << c.probe << "\n" << derived.out;
        EXPECT_EQ(std::string(result.virusName), "Virus.MSWord.Derived" + std::to_string(n)) << c.probe;
        ++n;
    }
}

TEST_F(SigtoolSpans, DeriveRefusesWhatItCannotDo) {
    const fs::path doc = dir_ / "vba.doc";
    writeFile(doc, wordVbaDocument("Sub A()\r\nEnd Sub\r\n"));
    EXPECT_EQ(runSigtool("derive '" + doc.string() + "' --probe ppt-storage --stream X --name Virus.MSWord.A").status, 1);
    EXPECT_EQ(runSigtool("derive '" + doc.string() + "' --probe vba-source --stream Macros/VBA/Module1 --name Bogus.Prefix.A").status, 1);
    EXPECT_EQ(runSigtool("derive '" + doc.string() + "' --probe vba-source").status, 2);
}

}  // namespace
