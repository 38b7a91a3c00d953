// The compound file reader on the real documents of the corpus, against
// olefile's view in reference.jsonl: for every file olefile opened, the
// engine opens it and finds the same entries (path, type, size) with the
// same stream bytes (crc32). Listings compare as sorted lists, since the two
// readers walk the tree in different orders and paths may repeat. Where the
// reader's own rules make it differ, storage_expectations.txt names the file
// and the reason; every other difference fails. Files olefile could not open
// are opened too, and must only not crash, hang or leak (the sanitizers
// watch that).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "cfb/compound_file.h"
#include "testing/corpus.h"
#include "varnoq/varnoq.h"
#include "tests/support/required.h"

namespace varnoq::test {
namespace {

namespace fs = std::filesystem;

// One expectation: "PATH | KIND | reason". KIND is "open STATUS" (the open
// gives that status, e.g. "open 0x1000000C"), or "differs" (it opens but
// its listing differs from olefile's for the reason given).
struct Expectation {
    std::string kind;
    std::string reason;
    bool used = false;
};

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
}

std::map<std::string, Expectation> loadExpectations() {
    std::map<std::string, Expectation> out;
    const fs::path file = fs::path(VARNOQ_SOURCE_DIR) / "tests" / "corpus" / "storage_expectations.txt";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto a = line.find(" | ");
        const auto b = a == std::string::npos ? a : line.find(" | ", a + 3);
        if (b == std::string::npos) throw std::runtime_error("malformed expectation: " + line);
        out[trim(line.substr(0, a))] = {trim(line.substr(a + 3, b - a - 3)), trim(line.substr(b + 3)), false};
    }
    return out;
}

std::string statusText(int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// Opens a corpus file; exceptions count as the exports count them.
int32_t openCorpusFile(CompoundFile &f, const fs::path &path) {
    try {
        return f.openPath(path);
    } catch (const std::exception &) {
        return ENGINE_E_EXCEPTION;
    }
}

class CorpusStorage : public testing::Test {
protected:
    void SetUp() override {
        if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
        files_ = corpus::loadReference();
        expectations_ = loadExpectations();
    }
    std::vector<corpus::File> files_;
    std::map<std::string, Expectation> expectations_;
};

TEST_F(CorpusStorage, OleFilesReadAsOlefileReadsThem) {
    size_t checked = 0, agreeing = 0, expected = 0;
    for (const corpus::File &ref : files_) {
        if (!ref.oleOk()) continue;
        ++checked;
        SCOPED_TRACE(ref.file);
        CompoundFile f;
        const int32_t status = openCorpusFile(f, corpus::corpusDir() / ref.file);
        auto exp = expectations_.find(ref.file);
        if (status != ENGINE_OK) {
            if (exp != expectations_.end() && exp->second.kind == "open " + statusText(status)) {
                exp->second.used = true;
                ++expected;
                continue;
            }
            ADD_FAILURE() << ref.file << ": open gives " << statusText(status);
            continue;
        }
        const corpus::EngineListing listing = corpus::listEngine(f);
        const auto diff = corpus::differences(corpus::sorted(ref.entries), corpus::sorted(listing.olefileView));
        if (diff.empty()) {
            ++agreeing;
            if (exp != expectations_.end())
                ADD_FAILURE() << ref.file << ": agrees with olefile now; drop its expectation (" << exp->second.kind << ")";
            continue;
        }
        if (exp != expectations_.end() && exp->second.kind == "differs") {
            exp->second.used = true;
            ++expected;
            continue;
        }
        std::ostringstream text;
        text << ref.file << ": " << diff.size() << " difference(s)";
        for (size_t i = 0; i < diff.size() && i < 12; ++i) text << "\n  " << diff[i];
        for (const std::string &p : listing.shortReads) text << "\n  short read: " << p;
        ADD_FAILURE() << text.str();
    }
    std::cout << "[ corpus   ] " << agreeing << " of " << checked << " files olefile opened agree; " << expected
              << " differ as storage_expectations.txt says\n";
    EXPECT_GT(checked, 0u);
    for (const auto &[file, e] : expectations_) {
        bool known = false;
        for (const corpus::File &ref : files_) known = known || ref.file == file;
        EXPECT_TRUE(known) << "expectation for a file the corpus does not have: " << file;
    }
}

TEST_F(CorpusStorage, OtherFilesOpenOrFailWithoutHarm) {
    // Not compound files, or ones olefile gave up on: whatever the open
    // says, every stream the tree shows is read in full.
    size_t opened = 0, refused = 0;
    for (const corpus::File &ref : files_) {
        if (ref.oleOk()) continue;
        SCOPED_TRACE(ref.file);
        CompoundFile f;
        const int32_t status = openCorpusFile(f, corpus::corpusDir() / ref.file);
        if (!ref.ole) {
            EXPECT_EQ(status, ENGINE_E_NOT_COMPOUND);
        }
        if (status != ENGINE_OK) {
            ++refused;
            continue;
        }
        ++opened;
        corpus::listEngine(f);
    }
    std::cout << "[ corpus   ] of the files olefile did not open: " << opened << " open here, " << refused
              << " do not\n";
}

TEST_F(CorpusStorage, EveryExpectationIsNeeded) {
    // An expectation for a file whose reference says olefile failed would be
    // one the first test never consults.
    for (const corpus::File &ref : files_) {
        auto exp = expectations_.find(ref.file);
        if (exp != expectations_.end()) {
            EXPECT_TRUE(ref.oleOk()) << ref.file << ": expectation for a file olefile did not open";
        }
    }
}

}  // namespace
}  // namespace varnoq::test
