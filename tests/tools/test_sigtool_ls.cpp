// varnoq-sigtool ls, run as built: its lines for fixtures of known shape,
// and for a sample of the corpus against olefile's listing in
// reference.jsonl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>
#if __has_include(<sys/wait.h>)
#include <sys/wait.h>
#endif

#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "tests/support/required.h"

namespace varnoq::test {
namespace {

namespace fs = std::filesystem;

// A non-empty environment variable of the same name replaces the compiled-in directory. An empty
// result means that neither file name exists there, which SetUp turns into a skip.
fs::path sigtool() {
    fs::path dir = VARNOQ_BIN_DIR;
    if (const char *env = std::getenv("VARNOQ_BIN_DIR"); env != nullptr && *env != 0) dir = env;
    for (const char *name : {"varnoq-sigtool", "varnoq-sigtool.exe"})
        if (fs::exists(dir / name)) return dir / name;
    return {};
}

// Where WEXITSTATUS exists, std::system returns a wait status and not the exit code: on Linux a
// tool ending with 2 comes back as 512. A child ended by a signal gives -1, which no test here
// expects.
int exitCode(int status) {
#ifdef WEXITSTATUS
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
    return status;
#endif
}

struct LsRun {
    int code = -1;
    std::vector<std::string> lines;
};

// Runs `varnoq-sigtool ls` on the files; paths must not need quoting beyond
// plain double quotes.
LsRun runLs(const std::vector<std::string> &files, const TempFolder &folder) {
    std::string command = "\"" + sigtool().string() + "\" ls";
    for (const std::string &f : files) command += " \"" + f + "\"";
    const fs::path out = folder / "ls.out";
    // Only standard output is captured, so what the tool writes to standard error is not among the
    // lines. The shell truncates ls.out each time, so a second run in the same test reads only its
    // own lines.
    command += " > \"" + out.string() + "\"";
    LsRun run;
    run.code = exitCode(std::system(command.c_str()));
    std::ifstream in(out, std::ios::binary);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

class SigtoolLs : public testing::Test {
protected:
    void SetUp() override {
        if (sigtool().empty()) GTEST_SKIP() << "varnoq-sigtool is not built in " << VARNOQ_BIN_DIR;
    }
    TempFolder folder_;
};

TEST_F(SigtoolLs, LinesForAKnownFile) {
    CfbBuilder b;
    // The order of the calls matters, because b.bytes() below takes the entry number: after the
    // root, Macros is 1, VBA 2, Module1 3, the summary stream 4 and WordDocument 5.
    const auto macros = b.addStorage(b.root(), u"Macros");
    const auto vba = b.addStorage(macros, u"VBA");
    b.addPatternStream(vba, u"Module1", 1766, 1);
    b.addStream(b.root(), u"\u0005SummaryInformation", {1, 2, 3});
    // With 5000 bytes this stream is over the format's usual 4096-byte cutoff and lies in ordinary
    // sectors, while the 1766 bytes of Module1 go into the mini stream, so both ways of reading
    // are covered.
    b.addPatternStream(b.root(), u"WordDocument", 5000, 2, placed(Placement::Reversed));
    const fs::path doc = folder_ / "doc.doc";
    writeFile(doc, b.build());

    const LsRun run = runLs({doc.string()}, folder_);
    EXPECT_EQ(run.code, 0);
    std::map<std::string, nlohmann::json> byPath;
    for (const std::string &line : run.lines) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("file"), doc.string());
        byPath[j.at("path").get<std::string>()] = j;
    }
    // Two storages and three streams: the root entry gets no line. The test stops here on another
    // count, since at() would throw for a missing path.
    ASSERT_EQ(byPath.size(), 5u);
    const auto &module = byPath.at("Macros/VBA/Module1");
    EXPECT_EQ(module.at("type"), 2);
    EXPECT_EQ(module.at("size"), 1766);
    EXPECT_EQ(module.at("crc32"), corpus::crc32Hex(b.bytes(3).data(), 1766));
    EXPECT_EQ(byPath.at("Macros/VBA").at("type"), 1);
    EXPECT_FALSE(byPath.at("Macros").contains("crc32"));
    EXPECT_EQ(byPath.at("WordDocument").at("crc32"), corpus::crc32Hex(b.bytes(5).data(), 5000));
    EXPECT_EQ(byPath.at("\x05SummaryInformation").at("size"), 3);

    // Keys in the documented order; control characters escaped.
    bool sawEscape = false;
    for (const std::string &line : run.lines) {
        if (line.find("Module1") != std::string::npos) {
            // Checked on the raw text because the parsed object no longer keeps the order of the
            // keys. rfind from position 0 matches at the very start only.
            EXPECT_EQ(line.rfind("{\"file\":", 0), 0u) << line;
        }
        sawEscape = sawEscape || line.find("\"path\":\"\\u0005SummaryInformation\"") != std::string::npos;
    }
    EXPECT_TRUE(sawEscape);
}

TEST_F(SigtoolLs, ShortReadsAndFilesThatDoNotOpen) {
    CfbBuilder b;
    StreamOptions cut;
    // The stream needs ten 512-byte sectors, but its chain ends after two. The line must then
    // still give the stated size of 5000, with 1024 as the bytes read and a checksum over just
    // those.
    cut.chain.cutAfter = 2;
    b.addPatternStream(b.root(), u"Cut", 5000, 3, cut);
    const fs::path doc = folder_ / "cut.doc";
    writeFile(doc, b.build());
    const fs::path text = folder_ / "note.txt";
    writeFile(text, {'h', 'i'});

    const LsRun run = runLs({doc.string(), text.string()}, folder_);
    EXPECT_EQ(run.code, 1);  // one file did not open
    ASSERT_EQ(run.lines.size(), 2u);
    const auto cutLine = nlohmann::json::parse(run.lines[0]);
    EXPECT_EQ(cutLine.at("size"), 5000);
    EXPECT_EQ(cutLine.at("read"), 1024);
    EXPECT_EQ(cutLine.at("crc32"), corpus::crc32Hex(b.bytes(1).data(), 1024));
    EXPECT_EQ(run.lines[1], "{\"file\":\"" + text.string() + "\",\"status\":\"0x1000000C\"}");

    CfbBuilder bad;
    bad.addStream(bad.root(), u"s", {1});
    bad.setHeader32(cfbh::kFirstDifatSector, 0xFFFFFFFD);  // a special value no header may name
    const fs::path badDoc = folder_ / "bad.doc";
    writeFile(badDoc, bad.build());
    const LsRun badRun = runLs({badDoc.string()}, folder_);
    ASSERT_EQ(badRun.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(badRun.lines[0]).at("status"), "0xFFFFFFFF");
}

TEST_F(SigtoolLs, UsageWithoutFiles) {
    const LsRun run = runLs({}, folder_);
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.lines.empty());
}

TEST_F(SigtoolLs, AgreesWithTheReferenceOnACorpusSample) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    const auto files = corpus::loadReference();
    // Files where the reader differs from olefile by its own rules.
    std::set<std::string> expected;
    // The key is the text before the first separator; blank lines, # lines and lines without a
    // separator are ignored. If the file cannot be opened, the set stays empty and nothing is left
    // out.
    std::ifstream expectations(fs::path(VARNOQ_SOURCE_DIR) / "tests" / "corpus" / "storage_expectations.txt");
    for (std::string line; std::getline(expectations, line);)
        if (!line.empty() && line[0] != '#' && line.find(" | ") != std::string::npos)
            expected.insert(line.substr(0, line.find(" | ")));
    // Every 20th file olefile opened whose path needs no quoting, plus a few
    // that are no compound files.
    std::vector<const corpus::File *> sample;
    size_t nth = 0, others = 0;
    for (const corpus::File &f : files) {
        // These characters keep their meaning inside double quotes in a POSIX shell, and runLs
        // does no escaping.
        if (f.file.find_first_of("\"$`\\") != std::string::npos || expected.count(f.file)) continue;
        // nth counts only files that olefile opened, so those numbered 0, 20, 40 and so on are
        // taken. A compound file that olefile could not open passes neither branch.
        if (f.oleOk() ? (nth++ % 20 == 0) : (!f.ole && others++ < 3)) sample.push_back(&f);
    }
    std::vector<std::string> paths;
    for (const corpus::File *f : sample) paths.push_back((corpus::corpusDir() / f->file).string());
    const LsRun run = runLs(paths, folder_);

    std::map<std::string, std::vector<nlohmann::json>> byFile;
    for (const std::string &line : run.lines) {
        auto j = nlohmann::json::parse(line);
        byFile[j.at("file").get<std::string>()].push_back(j);
    }
    size_t agreeing = 0;
    for (size_t i = 0; i < sample.size(); ++i) {
        const corpus::File &ref = *sample[i];
        SCOPED_TRACE(ref.file);
        const auto &lines = byFile[paths[i]];
        ASSERT_FALSE(lines.empty());
        if (!ref.ole) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].at("status"), "0x1000000C");
            continue;
        }
        // olefile lists streams and storages reached through storages only.
        std::map<std::string, int> typeOf;
        // All types are collected first, so the parent lookup below does not depend on the order
        // of the lines.
        for (const auto &j : lines) typeOf[j.at("path").get<std::string>()] = j.at("type").get<int>();
        std::vector<corpus::Entry> seen;
        for (const auto &j : lines) {
            ASSERT_FALSE(j.contains("status")) << j.dump();
            corpus::Entry e;
            e.path = j.at("path").get<std::string>();
            e.type = j.at("type").get<int>();
            if (e.type != 1 && e.type != 2) continue;
            // For Macros/VBA/Module1 the loop looks up Macros and then Macros/VBA. A prefix that
            // has no line of its own gets type 0 from operator[] and so counts as no storage.
            bool underStorages = true;
            for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
                underStorages = underStorages && typeOf[e.path.substr(0, slash)] == 1;
            if (!underStorages) continue;
            if (e.type == 2) {
                e.size = j.at("size").get<uint64_t>();
                e.crc32 = j.at("crc32").get<std::string>();
            }
            seen.push_back(e);
        }
        const auto diff = corpus::differences(corpus::sorted(ref.entries), corpus::sorted(seen));
        if (diff.empty()) {
            ++agreeing;
        } else {
            ADD_FAILURE() << diff.size() << " difference(s), first: " << diff[0];
        }
    }
    // With three other files in the sample this takes 47 compound files, that is at least 921
    // eligible ones (46 × 20 + 1).
    EXPECT_GE(sample.size(), 50u);
    std::cout << "[ corpus   ] sigtool ls agrees with the reference on " << agreeing << " sampled compound files\n";
}

}  // namespace
}  // namespace varnoq::test
