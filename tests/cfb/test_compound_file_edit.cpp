#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "tests/cfb/edit_test_util.h"
#include "tests/support/required.h"

#if __has_include(<sys/wait.h>) && __has_include(<unistd.h>)
#include <sys/wait.h>
#include <unistd.h>
#define VARNOQ_TEST_HAS_FORK 1
#endif

namespace varnoq::test {
namespace {

namespace fs = std::filesystem;

// A regular-sector stream whose chain is as given while its size field says
// it is not in the mini stream (sizes below 4096 would make the reader
// take mini sectors).
CfbBuilder::EntryId regularStream(CfbBuilder &b, std::u16string name, uint32_t bytes, ChainOptions chain,
                                  uint32_t size = 4096) {
    StreamOptions o;
    o.storage = StreamStorage::Regular;
    o.chain = std::move(chain);
    const auto id = b.addPatternStream(b.root(), std::move(name), bytes, 3, o);
    b.overrides(id).size = size;
    return id;
}

ChainOptions explicitChain(std::vector<uint32_t> sectors) {
    ChainOptions c;
    c.placement = Placement::Explicit;
    c.sectors = std::move(sectors);
    return c;
}

// ---- writeStream ---------------------------------------------------------

TEST(WriteStream, MiniStreamWriteCrossesIntoTheNextMiniSectorWhereverItLies) {
    CfbBuilder b;
    StreamOptions o;
    o.chain = explicitChain({11, 3});  // mini sectors in two different sectors of the mini stream
    const auto s = b.addPatternStream(b.root(), u"Small", 100, 1, o);
    b.layout().miniStream.placement = Placement::Reversed;
    EditedFile f(b);
    const auto original = chainBytes(f.before, f.layout, s, 100);
    const auto data = inverted(original, 60, 10);

    EXPECT_EQ(f.doc.writeStream(f.node(u"Small"), data.data(), 60, 10), 10u);

    const auto now = f.now();
    EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 60, data), now));
    // Four bytes at the end of mini sector 11, six at the start of mini sector 3.
    std::vector<ByteRange> expected = {{streamByteOffset(f.layout, s, 60), 4}, {streamByteOffset(f.layout, s, 64), 6}};
    std::sort(expected.begin(), expected.end(), [](auto &x, auto &y) { return x.offset < y.offset; });
    EXPECT_EQ(changedRanges(f.before, now), expected);
}

TEST(WriteStream, StopsWhereTheChainEndsAndReportsWhatFitted) {
    struct Case {
        const char *what;
        bool mini;
        uint32_t length;
        uint32_t written;
    };
    const Case cases[] = {
        {"regular, one sector", false, 1000, 512},
        {"mini, one mini sector", true, 100, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        ChainOptions one;
        one.cutAfter = 1;
        CfbBuilder::EntryId s;
        if (c.mini) {
            StreamOptions o;
            o.chain = one;
            s = b.addPatternStream(b.root(), u"S", 200, 1, o);
        } else {
            s = regularStream(b, u"S", 4096, one);
        }
        EditedFile f(b);
        const auto data = inverted(chainBytes(f.before, f.layout, s, c.written), 0, c.written);
        std::vector<uint8_t> longer = data;
        longer.resize(c.length, 0x5A);
        EXPECT_EQ(f.doc.writeStream(f.node(u"S"), longer.data(), 0, c.length), c.written);
        EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 0, data), f.now()));
    }
}

TEST(WriteStream, SecondSectorBeyondTheChainLimitAbandonsAfterTheFirstPiece) {
    CfbBuilder b;
    ChainOptions chain;
    chain.cutAfter = 1;
    chain.endLink = 0x00FFFFF0;  // far beyond (size - 512) / 64
    const auto s = regularStream(b, u"S", 4096, chain);
    EditedFile f(b);
    ASSERT_GT(0x00FFFFF0, f.doc.chainLimit());
    const auto data = inverted(chainBytes(f.before, f.layout, s, 512), 0, 512);
    std::vector<uint8_t> longer = data;
    longer.resize(1024, 0x5A);

    EXPECT_EQ(f.doc.writeStream(f.node(u"S"), longer.data(), 0, 1024), 0u);
    // The first piece stays written.
    EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 0, data), f.now()));
}

TEST(WriteStream, LoopingChainIsAbandonedWhenALaterSectorComesUpAgain) {
    struct Case {
        const char *what;
        std::vector<uint32_t> sectors;  // chain a -> b -> a -> b ...
        bool mini;
        uint32_t units;                 // units of data written
        uint32_t result;
    };
    const Case cases[] = {
        {"a b a b: b comes up twice", {6, 9}, false, 4, 0},
        {"a b a: nothing repeats before the data ends", {6, 9}, false, 3, 3 * 512},
        {"sector numbers past the bitmap's first 8192", {9000, 9003}, false, 4, 0},
        {"mini sectors", {1, 4}, true, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        ChainOptions chain = explicitChain(c.sectors);
        chain.loopTo = 0;
        CfbBuilder::EntryId s;
        if (c.mini) {
            StreamOptions o;
            o.chain = chain;
            s = b.addPatternStream(b.root(), u"S", 128, 1, o);
        } else {
            s = regularStream(b, u"S", 1024, chain);
        }
        EditedFile f(b);
        const uint32_t unit = c.mini ? 64 : 512;
        std::vector<uint8_t> data(c.units * unit);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + i / unit);  // piece k: 0x80 + k

        EXPECT_EQ(f.doc.writeStream(f.node(u"S"), data.data(), 0, static_cast<uint32_t>(data.size())), c.result);

        // a took pieces 0 and then 2, b took piece 1; the abandoned fourth
        // piece (b again) was never written.
        std::vector<uint8_t> landed(unit, 0x82);
        landed.resize(2 * unit, 0x81);
        EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 0, landed), f.now()));
    }
}

TEST(WriteStream, WritesNothingPastTheEndOfTheFileAsItWasOpened) {
    // Sector 30 lies within the chain limit but past the end of these small
    // files: following it would grow the file.
    struct Case {
        const char *what;
        std::function<CfbBuilder::EntryId(CfbBuilder &)> make;
        uint32_t length;
        uint32_t piecesWritten;  // leading units expected to be written
    };
    const Case cases[] = {
        {"second sector past the end",
         [](CfbBuilder &b) {
             ChainOptions c;
             c.cutAfter = 1;
             c.endLink = 30;
             return regularStream(b, u"S", 4096, c);
         },
         1024, 1},
        {"first sector past the end",
         [](CfbBuilder &b) {
             const auto id = regularStream(b, u"S", 4096, {});
             b.overrides(id).start = 30;
             return id;
         },
         10, 0},
        {"mini sector whose mini stream sector lies past the end",
         [](CfbBuilder &b) {
             StreamOptions o;
             o.chain = explicitChain({0, 9});
             b.layout().miniStream.cutAfter = 1;
             b.layout().miniStream.endLink = 30;
             return b.addPatternStream(b.root(), u"S", 128, 1, o);
         },
         128, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        const auto s = c.make(b);
        EditedFile f(b);
        ASSERT_LT(f.before.size(), cfbSectorOffset(30));
        ASSERT_GE(f.doc.chainLimit(), 30);
        const DirectoryNode *node = f.node(u"S");
        const uint32_t unit = node->size < 4096 ? 64 : 512;
        std::vector<uint8_t> data(c.length, 0xC3);

        EXPECT_EQ(f.doc.writeStream(node, data.data(), 0, c.length), 0u);

        const auto now = f.now();
        EXPECT_EQ(now.size(), f.before.size());
        const std::vector<uint8_t> written(c.piecesWritten * unit, 0xC3);
        EXPECT_TRUE(sameBytes(written.empty() ? f.before : withStreamBytes(f.before, f.layout, s, 0, written), now));
    }
}

TEST(WriteStream, OffsetsTheChainDoesNotReachWriteNothing) {
    CfbBuilder b;
    ChainOptions one;
    one.cutAfter = 1;
    regularStream(b, u"Short", 4096, one);
    ChainOptions loop = explicitChain({6, 9});
    loop.loopTo = 0;
    regularStream(b, u"Loop", 1024, loop);
    EditedFile f(b);
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Past the end of the chain.
    EXPECT_EQ(f.doc.writeStream(f.node(u"Short"), data, 600, 10), 0u);
    // Past a loop: the walk to the offset circles and is not followed round.
    EXPECT_EQ(f.doc.writeStream(f.node(u"Loop"), data, 8 * 512, 10), 0u);
    // No stream, no data, no length.
    EXPECT_EQ(f.doc.writeStream(nullptr, data, 0, 10), 0u);
    EXPECT_EQ(f.doc.writeStream(f.node(u"Short"), nullptr, 0, 10), 0u);
    EXPECT_EQ(f.doc.writeStream(f.doc.root(), data, 0, 10), 0u);
    EXPECT_TRUE(sameBytes(f.before, f.now()));
}

// ---- fillStream ----------------------------------------------------------

TEST(FillStream, OverwritesExactlyTheStreamsSizeInBlocks) {
    // The chains hold more than the size says: the bytes past the size must
    // stay, so the last block is the size's remainder (1030 = 512 + 512 + 6).
    struct Case {
        const char *what;
        uint32_t bytes, size;
        StreamStorage storage;
        Placement placement;
    };
    const Case cases[] = {
        {"mini stream, 1030 bytes", 1088, 1030, StreamStorage::Mini, Placement::Reversed},
        {"regular sectors, 4102 bytes", 4608, 4102, StreamStorage::Regular, Placement::Gapped},
        {"regular sectors, a multiple of 512", 4608, 4096, StreamStorage::Regular, Placement::Reversed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        StreamOptions o;
        o.storage = c.storage;
        o.chain.placement = c.placement;
        const auto s = b.addPatternStream(b.root(), u"Module", c.bytes, 9, o);
        b.overrides(s).size = c.size;
        EditedFile f(b);

        EXPECT_EQ(f.doc.fillStream(f.node(u"Module"), 0xAB), 0);

        EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 0, std::vector<uint8_t>(c.size, 0xAB)), f.now()));
    }
}

TEST(FillStream, LoopingChainOfAHugeStreamIsFilledOnceAndEnds) {
    // The size says 2 GiB; the chain is a -> b -> a. Every block lands on a
    // or b, and the walk ends at the repeat instead of walking 4 million
    // blocks from the start each.
    CfbBuilder b;
    ChainOptions loop = explicitChain({6, 9});
    loop.loopTo = 0;
    const auto s = regularStream(b, u"Module", 1024, loop, 0x7FFFFFFF);
    EditedFile f(b);

    EXPECT_EQ(f.doc.fillStream(f.node(u"Module"), 0), 0);

    EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, s, 0, std::vector<uint8_t>(1024, 0)), f.now()));
    EXPECT_EQ(f.doc.fillStream(nullptr, 0), 0);
}

// ---- writeDirectory ------------------------------------------------------

TEST(WriteDirectory, RewritesTheLoadedSectorsInChainOrder) {
    CfbBuilder b;
    for (char16_t c = u'A'; c <= u'J'; ++c) b.addPatternStream(b.root(), std::u16string(3, c), 10, 1);
    b.layout().directory.placement = Placement::Reversed;  // three directory sectors, linked backwards
    EditedFile f(b);
    ASSERT_EQ(f.layout.directorySectors.size(), 3u);
    // A byte of entry 9, which lives in the third sector of the chain.
    f.doc.directory()[9 * 128 + 0x43] ^= 1;

    f.doc.writeDirectory();

    auto expected = f.before;
    expected[directoryEntryOffset(f.layout, 9) + 0x43] ^= 1;
    EXPECT_TRUE(sameBytes(expected, f.now()));
}

// ---- unlinkEntry ---------------------------------------------------------

// Entry ids are directory slots in these fixtures (the builder's default).
uint32_t linkOf(const std::vector<uint8_t> &file, const CfbLayout &layout, int32_t slot, uint32_t field) {
    return fileLe32(file, directoryEntryOffset(layout, slot) + field);
}
constexpr uint32_t kLeft = 0x44, kRight = 0x48, kChild = 0x4C;

TEST(UnlinkEntry, FirstChildWithTwoSiblingsGivesWayToItsLeftSibling) {
    CfbBuilder b;
    const auto store = b.addStorage(b.root(), u"Store");
    const auto a = b.addPatternStream(store, u"A", 10, 1);
    const auto bb = b.addPatternStream(store, u"BB", 10, 2);  // middle: the storage's child
    const auto ccc = b.addPatternStream(store, u"CCC", 10, 3);
    // The builder's tree: BB at the top, A left, CCC right.
    EditedFile f(b);
    ASSERT_EQ(linkOf(f.before, f.layout, store, kChild), static_cast<uint32_t>(bb));

    EXPECT_EQ(f.doc.unlinkEntry(f.node(u"BB")), 0);

    const auto now = f.now();
    EXPECT_EQ(linkOf(now, f.layout, store, kChild), static_cast<uint32_t>(a));
    EXPECT_EQ(linkOf(now, f.layout, a, kRight), static_cast<uint32_t>(ccc));  // CCC sorts after A
    // The detached entry keeps its own links.
    EXPECT_EQ(linkOf(now, f.layout, bb, kLeft), static_cast<uint32_t>(a));
    EXPECT_EQ(linkOf(now, f.layout, bb, kRight), static_cast<uint32_t>(ccc));
    EXPECT_EQ(now.size(), f.before.size());
    EXPECT_TRUE(cfbFileOrderHolds(now));
    EXPECT_EQ(childNames(*readAgain(f.path), u"Store"), (std::vector<std::string>{"A", "CCC"}));
    // The node tree is not changed: a search still finds the detached node.
    EXPECT_NE(f.node(u"BB"), nullptr);
}

TEST(UnlinkEntry, RootAndNodesOutsideTheDirectoryWriteNothing) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"A", 10, 1);
    EditedFile f(b);
    EXPECT_EQ(f.doc.unlinkEntry(f.doc.root()), 0);
    EXPECT_EQ(f.doc.unlinkEntry(nullptr), 0);
    DirectoryNode stray;
    stray.entryIndex = 1000;
    EXPECT_EQ(f.doc.unlinkEntry(&stray), 0);
    EXPECT_TRUE(sameBytes(f.before, f.now()));
}

// Unlinks each entry of one storage in turn (each in a fresh file) and
// checks what a later reader sees: every other entry still there, and the
// MS-CFB order intact.
void unlinkEachChild(CfbBuilder &b, CfbBuilder::EntryId storage, const std::vector<std::u16string> &names) {
    for (const std::u16string &name : names) {
        SCOPED_TRACE(utf8(name));
        EditedFile f(b);
        EXPECT_EQ(f.doc.unlinkEntry(f.node(name)), 0);
        const auto now = f.now();
        EXPECT_EQ(now.size(), f.before.size());
        EXPECT_TRUE(cfbFileOrderHolds(now));
        std::vector<std::string> expected;
        for (const auto &other : names)
            if (other != name) expected.push_back(utf8(other));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(childNames(*readAgain(f.path), b.name(storage)), expected);
    }
}

TEST(UnlinkEntry, AnyEntryOfALargerTreeLeavesTheOthersInOrder) {
    CfbBuilder b;
    const auto store = b.addStorage(b.root(), u"Store");
    std::vector<std::u16string> names;
    for (int i = 0; i < 15; ++i) {
        std::u16string n(static_cast<size_t>(1 + i % 4), static_cast<char16_t>(u'A' + i));
        names.push_back(n);
        b.addPatternStream(store, n, 10, static_cast<uint8_t>(i));
    }
    unlinkEachChild(b, store, names);
}

// The VBA storage of a real Excel workbook, with its entries' names and
// sibling tree exactly as Excel wrote them. Its names differ where the
// case-sensitive order and the MS-CFB order (upper-cased) disagree: "_"
// (0x5F) lies between the capitals and the small letters, so "testVBA"
// sorts before "__SRP_0" in MS-CFB order but after it case-sensitively.
// Reinserting with the case-sensitive order puts such an entry on the wrong
// side, and a reader that searches by order no longer finds it.
TEST(UnlinkEntry, InsertsInMsCfbOrderWhereCaseOrderDisagrees) {
    CfbBuilder b;
    const auto project = b.addStorage(b.root(), u"_VBA_PROJECT_CUR");
    const auto vba = b.addStorage(project, u"VBA");
    const std::vector<std::u16string> names = {u"ThisWorkbook", u"__SRP_2", u"__SRP_3", u"Sheet1", u"Sheet2",
                                               u"Sheet3",       u"Sheet4",  u"testVBA", u"__SRP_4", u"__SRP_5",
                                               u"_VBA_PROJECT", u"dir",     u"__SRP_0", u"__SRP_1"};
    std::map<std::u16string, CfbBuilder::EntryId> id;
    for (const auto &n : names) id[n] = b.addPatternStream(vba, n, 20, static_cast<uint8_t>(n.size()));
    // (entry, left, right) as in the workbook's directory.
    const std::vector<std::array<const char16_t *, 3>> tree = {
        {u"Sheet4", u"Sheet2", u"__SRP_3"},   {u"Sheet2", u"Sheet1", u"Sheet3"},
        {u"Sheet1", u"dir", nullptr},         {u"__SRP_3", u"__SRP_0", u"__SRP_5"},
        {u"__SRP_0", u"testVBA", u"__SRP_2"}, {u"__SRP_2", u"__SRP_1", nullptr},
        {u"__SRP_5", u"__SRP_4", u"ThisWorkbook"}, {u"ThisWorkbook", nullptr, u"_VBA_PROJECT"},
    };
    for (const auto &n : names) b.overrides(id[n]).left = b.overrides(id[n]).right = cfb::kNoStream;
    auto slot = [&](const char16_t *n) { return n ? static_cast<uint32_t>(id.at(n)) : cfb::kNoStream; };
    for (const auto &[entry, left, right] : tree) {
        b.overrides(id.at(entry)).left = slot(left);
        b.overrides(id.at(entry)).right = slot(right);
    }
    b.overrides(vba).child = slot(u"Sheet4");
    {
        EditedFile check(b);
        ASSERT_TRUE(cfbFileOrderHolds(check.before)) << "the fixture itself must be in order";
    }
    unlinkEachChild(b, vba, names);
}

TEST(UnlinkEntry, SecondUnlinkIgnoresTheStaleLinksOfAnEntryDetachedBefore) {
    // BB (entry 1) is the tree's top; after it is detached it still links
    // to CCC, and it comes before CCC's new parent A in index order. A
    // second cleaning pass that unlinks CCC must cut A's link, not BB's.
    CfbBuilder b;
    b.addPatternStream(b.root(), u"BB", 10, 1);
    b.addPatternStream(b.root(), u"A", 10, 2);
    b.addPatternStream(b.root(), u"CCC", 10, 3);
    EditedFile f(b);
    ASSERT_EQ(linkOf(f.before, f.layout, 0, kChild), 1u);
    EXPECT_EQ(f.doc.unlinkEntry(f.node(u"BB")), 0);
    f.doc.source().close();  // the first pass ends (and gives up its lock)
    {
        auto second = readAgain(f.path);
        ASSERT_TRUE(second->reopenForWriting());
        EXPECT_EQ(second->unlinkEntry(findNode(*second, u"CCC")), 0);
    }
    EXPECT_EQ(childNames(*readAgain(f.path), u""), (std::vector<std::string>{"A"}));
    EXPECT_EQ(linkOf(f.now(), f.layout, 1, kRight), 3u) << "the detached entry keeps its links";
    EXPECT_TRUE(cfbFileOrderHolds(f.now()));
}

TEST(UnlinkEntry, EveryLinkToTheEntryIsCut) {
    struct Case {
        const char *what;
        std::function<void(CfbBuilder &)> damage;
    };
    // Root children A (1), BB (2), CCC (3); the builder's tree is BB with A
    // left and CCC right.
    const Case cases[] = {
        {"CCC linked a second time from A", [](CfbBuilder &b) { b.overrides(1).right = 3; }},
        {"CCC's subtree links back to CCC", [](CfbBuilder &b) { b.overrides(3).left = 1; b.overrides(2).left = cfb::kNoStream; b.overrides(1).right = 3; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        b.addPatternStream(b.root(), u"A", 10, 1);
        b.addPatternStream(b.root(), u"BB", 10, 2);
        b.addPatternStream(b.root(), u"CCC", 10, 3);
        c.damage(b);
        EditedFile f(b);
        EXPECT_EQ(f.doc.unlinkEntry(f.node(u"CCC")), 0);
        const auto problems = cfbOrderProblems(cfbDirectoryImage(f.now()));
        for (const auto &p : problems) ADD_FAILURE() << p.text;
        EXPECT_EQ(childNames(*readAgain(f.path), u""), (std::vector<std::string>{"A", "BB"}));
    }
}

TEST(UnlinkEntry, ALinkThatNamesNoEntryTakesTheInsertedSibling) {
    // Root children A (1), BB (2), CCC (3), DDDD (4): the builder's tree is
    // CCC at the top, BB left of it with A left of BB, DDDD right. BB's
    // right link is replaced by an id beyond the directory; unlinking CCC
    // makes BB the root's child and inserts DDDD under BB, where DDDD meets
    // that link.
    CfbBuilder b;
    b.addPatternStream(b.root(), u"A", 10, 1);
    b.addPatternStream(b.root(), u"BB", 10, 2);
    b.addPatternStream(b.root(), u"CCC", 10, 3);
    b.addPatternStream(b.root(), u"DDDD", 10, 4);
    b.overrides(2).right = 0x7000;
    EditedFile f(b);
    ASSERT_EQ(linkOf(f.before, f.layout, 0, kChild), 3u);
    ASSERT_EQ(linkOf(f.before, f.layout, 3, kLeft), 2u);
    EXPECT_EQ(f.doc.unlinkEntry(f.node(u"CCC")), 0);
    const auto now = f.now();
    EXPECT_TRUE(cfbFileOrderHolds(now));
    EXPECT_EQ(childNames(*readAgain(f.path), u""), (std::vector<std::string>{"A", "BB", "DDDD"}));
}

TEST(UnlinkEntry, RealWorkbookVbaStorageStaysInOrder) {
    const fs::path real = fs::path(VARNOQ_CORPUS_DIR) / "tafia-calamine/tests/issues.xls";
    if (!fs::exists(real)) VARNOQ_SKIP_OR_FAIL() << "corpus file not present: " << real;
    const auto bytes = readFile(real);
    std::vector<std::string> names;
    {
        CompoundFile f;
        ASSERT_EQ(f.openMemory(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        names = childNames(f, u"VBA");
    }
    ASSERT_GT(names.size(), 10u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        TempFolder folder;
        const auto path = folder / "issues.xls";
        writeFile(path, bytes);
        CompoundFile f;
        ASSERT_EQ(f.openPath(path), 0);
        ASSERT_TRUE(f.reopenForWriting());
        std::vector<DirectoryNode *> children;
        f.listChildren(findNode(f, u"VBA"), children);
        DirectoryNode *target = nullptr;
        for (DirectoryNode *c : children)
            if (utf8(c->nameView()) == name) target = c;
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(f.unlinkEntry(target), 0);
        const auto now = readFile(path);
        EXPECT_EQ(now.size(), bytes.size());
        EXPECT_TRUE(cfbFileOrderHolds(now));
        auto expected = names;
        expected.erase(std::find(expected.begin(), expected.end(), name));
        EXPECT_EQ(childNames(*readAgain(path), u"VBA"), expected);
    }
}

// ---- reopenForWriting ----------------------------------------------------

TEST(ReopenForWriting, MemoryDocumentsAreNotReopened) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"A", 10, 1);
    const auto bytes = b.build();
    CompoundFile memory;
    ASSERT_EQ(memory.openMemory(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_FALSE(memory.reopenForWriting());

    TempFolder folder;
    writeFile(folder / "doc.bin", bytes);
    CompoundFile file;
    ASSERT_EQ(file.openPath(folder / "doc.bin"), 0);
    EXPECT_TRUE(file.source().inMemory()) << "a small document is read from its cached copy";
    EXPECT_TRUE(file.reopenForWriting());
    EXPECT_FALSE(file.source().inMemory()) << "after the reopen every write goes to the file";
    EXPECT_GE(file.source().descriptor(), 0);
}

bool ownerMayWrite(const fs::path &p) {
    return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Runs `body` (which returns 0 for success) where a file without write
// permission really is not writable: in this process, or, when the process
// is privileged enough to write such files anyway (root on POSIX), in a
// child process under an unprivileged user id that owns `folder`. Returns
// body's result, or -1 when neither is possible.
int runWhereReadOnlyHolds(const fs::path &folder, const std::function<int()> &body) {
    const fs::path probe = folder / "probe";
    writeFile(probe, {1});
    fs::permissions(probe, fs::perms::owner_read, fs::perm_options::replace);
    const bool privileged = platform::isWritable(probe);
    fs::permissions(probe, fs::perms::owner_all, fs::perm_options::replace);
    fs::remove(probe);
    if (!privileged) return body();
#ifdef VARNOQ_TEST_HAS_FORK
    constexpr uid_t kNobody = 65534;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) return -1;
    }
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 100 ? -1 : code;
#else
    return -1;
#endif
}

TEST(ReopenForWriting, ClearsTheReadOnlyModeWhileEditingAndPutsItBack) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"A", 10, 1);
    const auto bytes = b.build();
    TempFolder folder;
    const fs::path doc = folder / "doc.bin";
    writeFile(doc, bytes);
    fs::permissions(doc, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    const fs::perms readOnly = fs::status(doc).permissions();

    // Succeeds: the file is writable while it is edited, and read-only
    // again, with its other bits as they were, once the editing ends.
    const int opened = runWhereReadOnlyHolds(folder.path(), [&] {
        CompoundFile f;
        if (f.openPath(doc) != 0) return 1;
        if (!f.reopenForWriting()) return 2;
        if (!ownerMayWrite(doc)) return 4;
        const uint8_t byte = 0x42;
        return f.writeStream(findNode(f, u"A"), &byte, 0, 1) == 1 ? 0 : 3;
    });
    if (opened < 0) GTEST_SKIP() << "no way to make a file that this process cannot write";
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(fs::status(doc).permissions(), readOnly);
    EXPECT_EQ(readFile(doc).size(), bytes.size());
    EXPECT_NE(readFile(doc), bytes);

#ifdef VARNOQ_TEST_HAS_FORK
    // Fails: the path now names a read-only folder, not the file that was
    // read; it keeps its read-only mode (the mode of whatever a swapped
    // path names is never touched) and cannot be opened as a file.
    const fs::path gone = folder / "gone.bin";
    writeFile(gone, bytes);
    const int failed = runWhereReadOnlyHolds(folder.path(), [&] {
        CompoundFile f;
        if (f.openPath(gone) != 0) return 1;
        std::error_code ec;
        fs::remove(gone, ec);
        fs::create_directory(gone, ec);
        fs::permissions(gone, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace, ec);
        if (ec) return 4;
        return f.reopenForWriting() ? 2 : 0;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(ownerMayWrite(gone));
    fs::permissions(gone, fs::perms::owner_all, fs::perm_options::replace);
#endif
}

}  // namespace
}  // namespace varnoq::test
