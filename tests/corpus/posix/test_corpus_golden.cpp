// The whole corpus through the built varnoq-sigtool, compared byte for byte
// with the listings checked in beside this file: `extract` (every span a
// scan would match: file, probe, group, stream, length, crc32) and `ls`
// (the directory as the reader sees it). Any change of what the engine
// reads or matches shows up here, file by file.
//
// After a change that is meant to alter the results, regenerate both with
//   VARNOQ_UPDATE_GOLDEN=1 ctest -R CorpusGolden
// and commit them with the change that caused the difference.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/cfb_builder.h"  // TempFolder
#include "testing/corpus.h"
#include "testing/run_command.h"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using varnoq::test::builtTool;
using varnoq::test::TempFolder;
using varnoq::test::runCommand;
using varnoq::test::shellQuote;

namespace {

fs::path goldenPath(const std::string &name) { return fs::path(VARNOQ_SOURCE_DIR) / "tests" / "corpus" / name; }

std::string readText(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Lines per probe (extract) or per kind of line (ls), for the report.
std::map<std::string, int> countsByKey(const std::vector<std::string> &text, const char *key) {
    std::map<std::string, int> out;
    for (const std::string &l : text) {
        const auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded()) continue;
        const std::string k = !j.contains(key) ? (j.contains("status") ? "status" : "?")
                              : j[key].is_string() ? j[key].get<std::string>()
                                                   : std::string(key) + " " + j[key].dump();
        out[k]++;
    }
    return out;
}

// Runs one sigtool command over every corpus file (paths relative to the
// corpus folder, in reference.jsonl order) and compares with the golden file.
void compareWithGolden(const std::string &command, const std::string &golden, const char *countKey) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    // A folder of this run's own: two checkouts testing at once share /tmp.
    const TempFolder folder;
    const fs::path list = folder / ("golden-" + command + ".list");
    {
        std::ofstream out(list);
        for (const corpus::File &f : corpus::loadReference()) out << f.file << '\n';
    }
    // xargs -d: names may hold spaces; one sigtool run per batch keeps the
    // file order.
    const auto run = runCommand("cd " + shellQuote(corpus::corpusDir()) + " && xargs -d '\\n' -a " + shellQuote(list) +
                                " " + builtTool("varnoq-sigtool") + " " + command + "; true");
    ASSERT_FALSE(run.out.empty());
    if (std::getenv("VARNOQ_UPDATE_GOLDEN") != nullptr) {
        std::ofstream out(goldenPath(golden), std::ios::binary);
        out << run.out;
        std::cout << "[ golden   ] wrote " << goldenPath(golden) << "\n";
        return;
    }
    const std::string expected = readText(goldenPath(golden));
    if (run.out == expected) return;
    const auto want = lines(expected), got = lines(run.out);
    std::ostringstream report;
    report << command << " over the corpus differs from " << golden << " (" << want.size() << " lines expected, "
           << got.size() << " now)\n";
    const auto before = countsByKey(want, countKey), after = countsByKey(got, countKey);
    std::map<std::string, std::pair<int, int>> counts;
    for (const auto &[k, n] : before) counts[k].first = n;
    for (const auto &[k, n] : after) counts[k].second = n;
    for (const auto &[k, n] : counts)
        if (n.first != n.second) report << "  " << k << ": " << n.first << " -> " << n.second << "\n";
    int shown = 0;
    for (std::size_t i = 0; i < std::max(want.size(), got.size()) && shown < 10; ++i) {
        const std::string a = i < want.size() ? want[i] : "(none)", b = i < got.size() ? got[i] : "(none)";
        if (a == b) continue;
        report << "  line " << i + 1 << "\n    was: " << a << "\n    now: " << b << "\n";
        ++shown;
    }
    ADD_FAILURE() << report.str() << "Regenerate with VARNOQ_UPDATE_GOLDEN=1 if the change is intended.";
}

TEST(CorpusGolden, ExtractedSpansAreUnchanged) { compareWithGolden("extract", "golden_extract.jsonl", "probe"); }

TEST(CorpusGolden, DirectoryListingsAreUnchanged) { compareWithGolden("ls", "golden_ls.jsonl", "type"); }

}  // namespace
