// Cleaning reopens the document by its path. Whoever can write the folder
// could swap the path for a link to another file (or for another file)
// between the scan and the cleaning; the edits, at positions taken from the
// document that was read, must then never reach that other file, and its
// read-only attribute must stay as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cfb/compound_file.h"
#include "testing/cfb_builder.h"
#include "testing/test_documents.h"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

struct Swap {
    const char *name;
    std::function<void(const fs::path &document, const fs::path &victim)> apply;
    bool reopens;  // the path still names the document that was read
};

class ReopenAfterSwap : public ::testing::TestWithParam<Swap> {};

TEST_P(ReopenAfterSwap, WritesOnlyTheDocumentThatWasRead) {
    TempFolder folder;
    const fs::path document = folder / "document.doc";
    const fs::path victim = folder / "victim.doc";
    writeFile(document, wordVbaDocument("Attribute VB_Name = \"Module1\"\r\n"));
    const std::vector<uint8_t> victimBytes = wordVbaDocument("Attribute VB_Name = \"Other\"\r\n");
    writeFile(victim, victimBytes);
    ASSERT_EQ(::chmod(victim.c_str(), 0444), 0);

    CompoundFile file;
    ASSERT_EQ(file.openPath(document), 0);
    GetParam().apply(document, victim);
    EXPECT_EQ(file.reopenForWriting(), GetParam().reopens);
    if (GetParam().reopens) {
        std::vector<DirectoryNode *> modules;
        file.findAll(file.root(), u"Module1", modules);
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(file.fillStream(modules[0], 0), 0);
    }
    EXPECT_EQ(readFile(victim), victimBytes);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "the other file's read-only attribute was cleared";
    ::chmod(victim.c_str(), 0644);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ReopenAfterSwap,
    ::testing::Values(
        Swap{"Unchanged", [](const fs::path &, const fs::path &) {}, true},
        Swap{"LinkToAnotherFile",
             [](const fs::path &d, const fs::path &v) {
                 fs::remove(d);
                 fs::create_symlink(v, d);
             },
             false},
        Swap{"AnotherFileRenamedOverIt", [](const fs::path &d, const fs::path &v) {
                 fs::copy_file(v, d.string() + ".new");
                 fs::rename(d.string() + ".new", d);
             },
             false},
        Swap{"Removed", [](const fs::path &d, const fs::path &) { fs::remove(d); }, false}),
    [](const ::testing::TestParamInfo<Swap> &p) { return std::string(p.param.name); });

}  // namespace
