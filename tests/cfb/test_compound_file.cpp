/*
 * Builds compound files with CfbBuilder, opens them with the reader and checks the status, the
 * directory tree, name matching and stream reads. A test sets layout, header or entry overrides
 * first, calls build(), and then takes sector numbers from built(). Damage goes in through the
 * builder, by editing the finished bytes, or by changing the reader's FAT tables after opening.
 * Expected content comes from bytes(id), where ids count up from the root's 0 in the order of
 * adding, so an entry added earlier shifts the ids used later in that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/cfb/storage_test_util.h"
#include "testing/corpus.h"

namespace varnoq::test {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kNotCompound = 0x1000000C;
constexpr int32_t kArgument = 0x10000012;

// Ids follow the order of adding: Macros 1, VBA 2, Module1 3, WordDocument 4, and callers read
// bytes(3) and bytes(4) by number. Module1 lies below the 4,096-byte cutoff and goes to the mini
// stream, WordDocument to regular sectors. With the root there are five entries, so the directory
// takes two 512-byte sectors.
CfbBuilder simpleDocument() {
    CfbBuilder b;
    auto macros = b.addStorage(b.root(), u"Macros");
    auto vba = b.addStorage(macros, u"VBA");
    b.addPatternStream(vba, u"Module1", 1766, 1);
    b.addPatternStream(b.root(), u"WordDocument", 9000, 2);
    return b;
}

// ---- opening ----------------------------------------------------------------

TEST(CompoundFileOpen, Failures) {
    struct Case {
        const char *what;
        std::optional<uint32_t> truncate;
        std::vector<std::pair<uint32_t, uint16_t>> header16;
        std::vector<std::pair<uint32_t, uint32_t>> header32;
        int32_t status;
    };
    // Apart from the untouched first row, each row changes one thing, so its status can be put
    // down to that change. The cutoff is tried one below and one above 4,096 to show that a near
    // value is refused too.
    const Case cases[] = {
        {"plain", {}, {}, {}, kOk},
        {"511 bytes", 511, {}, {}, kNotCompound},
        {"512 bytes of header only", 512, {}, {}, -1},  // its MiniFAT cannot be read
        {"sector shift 12 in a version 3 header", {}, {{cfbh::kSectorShift, 12}}, {}, kNotCompound},
        {"mini sector shift 7", {}, {{cfbh::kMiniSectorShift, 7}}, {}, kNotCompound},
        {"cutoff 4095", {}, {}, {{cfbh::kMiniStreamCutoff, 4095}}, kNotCompound},
        {"cutoff 4097", {}, {}, {{cfbh::kMiniStreamCutoff, 4097}}, kNotCompound},
        {"version 4 alone is not looked at", {}, {{cfbh::kMajorVersion, 4}}, {}, kOk},
        {"bad signature", {}, {{0, 0xCFD1}}, {}, kNotCompound},
        {"no directory sector", {}, {}, {{cfbh::kFirstDirectorySector, 0xFFFFFFFE}}, kNotCompound},
        {"directory beyond the chain limit", {}, {}, {{cfbh::kFirstDirectorySector, 0x00FFFFFF}}, kNotCompound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b = simpleDocument();
        if (c.truncate) b.truncateTo(*c.truncate);
        for (auto [o, v] : c.header16) b.setHeader16(o, v);
        for (auto [o, v] : c.header32) b.setHeader32(o, v);
        const auto bytes = b.build();
        InspectableFile f;
        EXPECT_EQ(f.open(bytes), c.status);
        EXPECT_EQ(f.root() != nullptr, c.status == kOk);
    }
}

TEST(CompoundFileOpen, MemoryArguments) {
    const uint8_t byte = 0;
    CompoundFile f;
    // A null pointer or a length of zero is a wrong call; one byte is a proper call with content
    // that is no compound file, hence the different status.
    EXPECT_EQ(f.openMemory(nullptr, 10), kArgument);
    EXPECT_EQ(f.openMemory(&byte, 0), kArgument);
    CompoundFile g;
    EXPECT_EQ(g.openMemory(&byte, 1), kNotCompound);
    EXPECT_TRUE(g.path().empty());
}

TEST(CompoundFileOpen, FromPathCachedOrNot) {
    TempFolder folder;
    // The two files lie on either side of 0x100000 bytes: the plain document stays below and is
    // held in memory, while 1,228,800 bytes of padding push the second one above, where it is not.
    for (uint32_t extra : {0u, 1200u * 1024u}) {
        SCOPED_TRACE(extra);
        CfbBuilder b = simpleDocument();
        if (extra) b.addPatternStream(b.root(), u"Padding", extra, 7);
        const auto bytes = b.build();
        const auto path = folder / "doc.doc";
        writeFile(path, bytes);
        CompoundFile f;
        ASSERT_EQ(f.openPath(path), kOk);
        EXPECT_EQ(f.path(), path);
        EXPECT_EQ(f.source().inMemory(), bytes.size() < 0x100000);
        // The limit counts 64-byte units after the header, the smallest unit a chain can have, so
        // a file with 40 sectors behind its header gets 320.
        EXPECT_EQ(f.chainLimit(), static_cast<int32_t>((bytes.size() - 512) / 64));
        EXPECT_EQ(readAll(f, findNode(f, u"Module1")), b.bytes(3));
        EXPECT_EQ(readAll(f, findNode(f, u"WordDocument")), b.bytes(4));
    }
    CompoundFile missing;
    EXPECT_EQ(missing.openPath(folder / "missing.doc"), kNotCompound);
    CompoundFile directory;
    EXPECT_EQ(directory.openPath(folder.path()), kNotCompound);
    CompoundFile empty;
    writeFile(folder / "empty", {});
    EXPECT_EQ(empty.openPath(folder / "empty"), kNotCompound);
}

TEST(CompoundFileOpen, Version4FilesAreReadButNeverEdited) {
    // 4,096-byte sectors: mini streams, a stream over several sectors, one
    // whose chain is not in order, storages, and a directory of more than
    // one sector (32 entries each).
    TempFolder folder;
    CfbBuilder b;
    b.layout().version4 = true;
    const auto storage = b.addStorage(b.root(), u"Macros");
    std::vector<CfbBuilder::EntryId> streams;
    streams.push_back(b.addPatternStream(storage, u"Small", 700, 1));
    streams.push_back(b.addPatternStream(b.root(), u"Large", 20000, 2));
    streams.push_back(b.addPatternStream(b.root(), u"Reversed", 9000, 3, placed(Placement::Reversed)));
    for (int i = 0; i < 40; ++i)
        streams.push_back(b.addPatternStream(storage, u"S" + std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                                                          std::u16string(1, static_cast<char16_t>(u'0' + i % 10)),
                                             100u + 37u * static_cast<uint32_t>(i), static_cast<uint8_t>(i)));
    const auto bytes = b.build();
    // Root, Macros, three streams and the 40 small ones make 45 entries, which need two sectors of
    // 32; lastEntry is then 63.
    ASSERT_GT(b.built().directorySectors.size(), 1u);
    const auto path = folder / "v4.doc";
    writeFile(path, bytes);
    CompoundFile f;
    ASSERT_EQ(f.openPath(path), kOk);
    EXPECT_EQ(f.sectorSize(), 4096u);
    EXPECT_EQ(f.lastEntry(), static_cast<int32_t>(b.built().directorySectors.size() * 32 - 1));
    for (const auto id : streams) {
        SCOPED_TRACE(varnoq::test::corpus::utf8(b.name(id)));
        EXPECT_EQ(readAll(f, findNode(f, b.name(id))), b.bytes(id));
    }
    // A piece from the middle of a regular stream (inside its third sector).
    std::vector<uint8_t> piece(5000);
    // The third sector covers bytes 8,192 to 12,287, so this read starts inside it and has to
    // follow the chain into the fourth to reach byte 13,999.
    ASSERT_EQ(f.readStream(findNode(f, u"Large"), 9000, 5000, piece.data()), 5000u);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), b.bytes(streams[1]).begin() + 9000));
    // No lenient read took place, so the refusal below comes from the sector size and not from
    // damage.
    EXPECT_EQ(f.lenientReads(), 0u);
    EXPECT_FALSE(f.reopenForWriting());  // the editor works in 512-byte sectors
}

TEST(CompoundFileOpen, LastSectorCutShortIsReadAsFarAsItGoesAndNeverEdited) {
    // "Tail" (5,000 bytes) ends in sector 39, the file's last, which holds
    // 392 bytes of it. The file loses `cut` bytes from its end.
    TempFolder folder;
    struct Case {
        uint32_t cut;
        uint32_t read;  // what readStream delivers of the 5,000 bytes
        bool lenient;
    };
    // Nine whole sectors give 4,608 bytes. A cut of 200 leaves 312 bytes of the last sector, hence
    // 4,920; a cut of 511 leaves one byte. A cut of 512 removes the sector as a whole, and then no
    // lenient bit is set.
    for (const Case &c : {Case{0, 5000, false}, Case{200, 4920, true}, Case{511, 4609, true}, Case{512, 4608, false}}) {
        SCOPED_TRACE(c.cut);
        CfbBuilder b = simpleDocument();
        std::vector<uint32_t> sectors;
        for (uint32_t n = 30; n < 40; ++n) sectors.push_back(n);
        const auto tail = b.addPatternStream(b.root(), u"Tail", 5000, 9, placedAt(sectors));
        std::vector<uint8_t> bytes = b.build();
        // Sector 39 has to be the last one in the file, or the cut would hit something other than
        // Tail.
        ASSERT_EQ(bytes.size(), cfbSectorOffset(40));
        bytes.resize(bytes.size() - c.cut);
        const auto path = folder / "tail.doc";
        writeFile(path, bytes);
        CompoundFile f;
        ASSERT_EQ(f.openPath(path), kOk);
        std::vector<uint8_t> got(5000);
        ASSERT_EQ(f.readStream(findNode(f, u"Tail"), 0, 5000, got.data()), c.read);
        got.resize(c.read);
        EXPECT_EQ(got, std::vector<uint8_t>(b.bytes(tail).begin(), b.bytes(tail).begin() + c.read));
        // Started inside the cut sector: only what is there.
        uint8_t piece[512];
        EXPECT_EQ(f.readStream(findNode(f, u"Tail"), 4608, 392, piece), std::min<uint32_t>(392, c.read - 4608));
        EXPECT_EQ((f.lenientReads() & LENIENT_SHORT_SECTOR) != 0, c.lenient);
        EXPECT_EQ(f.reopenForWriting(), !c.lenient);
    }
}

TEST(CompoundFileOpen, DirectoryChain) {
    struct Case {
        const char *what;
        // Position within the chain, not a sector number: 0 is the first directory sector, 2 the
        // last of three.
        std::optional<uint32_t> loopTo;
        std::optional<uint32_t> endLink;
        int32_t status;
        int32_t lastEntry;
        uint32_t lenient;  // LenientRead bits the open needed
    };
    // Three directory sectors (entries 0..11); the tree lives in the first
    // two. A chain end of 0 below means: a sector past the end of the file
    // but below the chain limit. A chain that runs back into itself ends
    // there, as olefile ends it, and the file is then never edited.
    const Case cases[] = {
        {"intact", {}, {}, kOk, 11, 0},
        {"runs back into itself", 0, {}, kOk, 11, LENIENT_DIRECTORY_LOOP},
        {"runs back to its last sector", 2, {}, kOk, 11, LENIENT_DIRECTORY_LOOP},
        {"ends in a free marker", {}, 0xFFFFFFFF, kOk, 11, 0},
        {"ends beyond the chain limit", {}, 0x00FFFFFF, kOk, 11, 0},
        {"ends in a sector that cannot be read", {}, 0, kNotCompound, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b = simpleDocument();
        b.layout().extraDirectorySectors = 1;
        b.layout().directory.placement = Placement::Gapped;
        b.layout().directory.loopTo = c.loopTo;
        b.layout().directory.endLink = c.endLink;
        if (c.endLink == 0u) {
            // The sector count is known only after a build, so one is made to learn it and a
            // second one with the link set two past that count. An optional without a value does
            // not equal 0, so rows with no endLink skip this.
            b.build();
            b.layout().directory.endLink = b.built().sectorCount + 2;
        }
        const auto bytes = b.build();
        if (c.endLink == 0u) {
            // Below the limit the link is followed and the read fails; above it the chain would
            // simply end, as the 0x00FFFFFF row shows.
            ASSERT_LT(b.built().sectorCount + 2, (bytes.size() - 512) / 64);
        }
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), c.status);
        if (c.status != kOk) continue;
        EXPECT_EQ(f.lastEntry(), c.lastEntry);
        EXPECT_EQ(f.lenientReads(), c.lenient);
        EXPECT_EQ(f.directory().size(), 3u * 512u);
        EXPECT_NE(findNode(f, u"Module1"), nullptr);
    }
}

TEST(CompoundFileOpen, DirectorySectorBeyondTheVisitedSetRaises) {
    // A file large enough that sector 200,000 is below the chain limit.
    CfbBuilder b = simpleDocument();
    // One byte at 13,000,000 stretches the file so that the limit becomes at least 203,117.
    // Without it sector 200,000 would lie over the limit and open would return a status, as in the
    // Failures table, instead of throwing.
    b.patch(13000000, {0});
    b.setHeader32(cfbh::kFirstDirectorySector, 200000);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_GT(static_cast<int64_t>((bytes.size() - 512) / 64), 200000);
    EXPECT_THROW(f.open(bytes), std::out_of_range);
}

TEST(CompoundFileOpen, DirectoryIsCutAfterTenThousandSectors) {
    CfbBuilder b = simpleDocument();
    // Two sectors from the document and 10,005 more make 10,007. The last seven are dropped
    // without an error, and 10,000 sectors of four entries end at id 39,999.
    b.layout().extraDirectorySectors = 10005;
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    EXPECT_EQ(f.directory().size(), 10000u * 512u);
    EXPECT_EQ(f.lastEntry(), 39999);
}

// ---- the tree ---------------------------------------------------------------

TEST(CompoundFileTree, ListChildrenAndParents) {
    // R's child A; A's left B, right C; B's child D.
    CfbBuilder b;
    const auto a = b.addStream(b.root(), u"A", {1});
    const auto bb = b.addStorage(b.root(), u"B");
    const auto c = b.addStream(b.root(), u"C", {3});
    const auto d = b.addStream(bb, u"D", {4});
    // The links are set by hand because the builder would otherwise balance the siblings itself,
    // and the expected order depends on the exact shape.
    b.overrides(b.root()).child = static_cast<uint32_t>(a);
    b.overrides(a).left = static_cast<uint32_t>(bb);
    b.overrides(a).right = static_cast<uint32_t>(c);
    b.overrides(bb).left = cfb::kNoStream;
    b.overrides(bb).right = cfb::kNoStream;
    b.overrides(bb).child = static_cast<uint32_t>(d);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);

    std::vector<DirectoryNode *> roots;
    f.findAll(f.root(), u"root entry", roots);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], f.root());

    // With distinct names: each found once, and listChildren gives A, B, C.
    std::vector<DirectoryNode *> kids;
    f.listChildren(f.root(), kids);
    // A node comes before its left and right siblings, so A leads although B hangs to its left. D
    // is missing because a child storage is not entered.
    EXPECT_EQ(namesOf(kids), (std::vector<std::string>{"A", "B", "C"}));
    std::vector<DirectoryNode *> underB;
    f.listChildren(findNode(f, u"B"), underB);
    EXPECT_EQ(namesOf(underB), (std::vector<std::string>{"D"}));
    EXPECT_EQ(f.parentOf(findNode(f, u"D")), findNode(f, u"B"));
    // C hangs from A's right link, yet its parent is the storage that holds it, not the node that
    // links to it.
    EXPECT_EQ(f.parentOf(findNode(f, u"C")), f.root());
    EXPECT_EQ(f.parentOf(f.root()), nullptr);
    EXPECT_EQ(f.parentOf(nullptr), nullptr);
}

TEST(CompoundFileTree, FindAllVisitsNodeLeftRightThenChildren) {
    // Root R (renamed "n"), child A; A.left B, A.right C; B.child D: all
    // named "n", so findAll's hit order is its visiting order.
    CfbBuilder b;
    const auto a = b.addStream(b.root(), u"n", {1});
    const auto bb = b.addStorage(b.root(), u"N");
    const auto c = b.addStream(b.root(), u"n", {3});
    const auto d = b.addStream(bb, u"n", {4});
    b.overrides(b.root()).child = static_cast<uint32_t>(a);
    b.overrides(a).left = static_cast<uint32_t>(bb);
    b.overrides(a).right = static_cast<uint32_t>(c);
    b.overrides(bb).left = cfb::kNoStream;
    b.overrides(bb).right = cfb::kNoStream;
    b.overrides(bb).child = static_cast<uint32_t>(d);
    b.overrides(c).left = cfb::kNoStream;
    b.overrides(c).right = cfb::kNoStream;
    // The root renamed "n" as well.
    auto bytes = b.build();
    // The root is entry 0, at the start of the first directory sector. Its length field still
    // covers the old name, but the zero unit written after 'n' ends it.
    const uint64_t rootAt = cfbSectorOffset(b.built().directorySectors[0]);
    bytes[rootAt] = 'n';
    bytes[rootAt + 1] = 0;
    bytes[rootAt + 2] = 0;
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    std::vector<DirectoryNode *> hits;
    f.findAll(f.root(), u"N", hits);
    std::vector<int32_t> entries;
    for (auto *n : hits) entries.push_back(n->entryIndex);
    // B's subtree is finished before A's right link is taken, which puts D ahead of C.
    EXPECT_EQ(entries, (std::vector<int32_t>{0, a, bb, d, c}));  // R, A, B, D, C
}

TEST(CompoundFileTree, EntryReachedTwiceGivesOneNodeAndCutsTheSecondLink) {
    CfbBuilder b;
    const auto a = b.addStream(b.root(), u"A", {1});
    const auto s = b.addStorage(b.root(), u"S");
    const auto x = b.addStream(s, u"X", {2});
    b.overrides(b.root()).child = static_cast<uint32_t>(s);
    b.overrides(s).left = static_cast<uint32_t>(a);
    b.overrides(s).right = cfb::kNoStream;
    b.overrides(s).child = static_cast<uint32_t>(x);
    b.overrides(a).left = cfb::kNoStream;
    b.overrides(a).right = static_cast<uint32_t>(x);  // X again, from another storage
    b.overrides(x).left = cfb::kNoStream;
    b.overrides(x).right = cfb::kNoStream;
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    std::vector<DirectoryNode *> all;
    f.findAll(f.root(), u"X", all);
    ASSERT_EQ(all.size(), 1u);
    // S's left subtree (A, and through A's right link X) is built before
    // S's child link is looked at: A's link reaches X first.
    DirectoryNode *nodeA = findNode(f, u"A");
    DirectoryNode *nodeS = findNode(f, u"S");
    EXPECT_EQ(nodeA->right.get(), all[0]);
    // X was reached as a sibling of A, so it belongs to the root's storage, and S is left without
    // a child. Id and pointer of the second link are cut together, while A's own link stays as
    // stored.
    EXPECT_EQ(all[0]->parent, f.root());
    EXPECT_EQ(nodeS->childId, -1);
    EXPECT_EQ(nodeS->child, nullptr);
    EXPECT_EQ(nodeA->rightId, x);
}

TEST(CompoundFileTree, LoopsAndLinksFarAway) {
    struct Case {
        const char *what;
        uint32_t left;
        int32_t keptId;   // what the node's leftId reads afterwards
        bool throws;
    };
    // A target that is already taken sets the id to -1. A target past the directory (one sector,
    // entries 0 to 3) leaves the id as stored and merely gets no node. NOSTREAM is 0xFFFFFFFF,
    // which reads as -1 in a signed id.
    const Case cases[] = {
        {"back to itself", 1, -1, false},
        {"back to the root", 0, 0, false},  // entry 0 is not marked by the start
        {"past the last entry", 12, 12, false},
        {"far away", 0x7FFFFFF0, 0x7FFFFFF0, false},
        {"NOSTREAM", cfb::kNoStream, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        const auto a = b.addStream(b.root(), u"A", {1});
        b.addStream(b.root(), u"B", {2});
        b.overrides(a).left = c.left;
        b.overrides(a).right = cfb::kNoStream;
        b.overrides(b.root()).child = static_cast<uint32_t>(a);
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        DirectoryNode *nodeA = f.root()->child.get();
        ASSERT_NE(nodeA, nullptr);
        EXPECT_EQ(nodeA->leftId, c.keptId);
        // This row could cycle from root to A to root. It ends because A is already taken when the
        // copy's child link is looked at.
        if (c.left == 0) {
            // A copy of the root hangs there; its child link to A is cut.
            ASSERT_NE(nodeA->left, nullptr);
            EXPECT_EQ(nodeA->left->entryIndex, 0);
            EXPECT_EQ(nodeA->left->childId, -1);
        } else {
            EXPECT_EQ(nodeA->left, nullptr);
        }
    }
}

TEST(CompoundFileTree, LinkToAnEntryIdOfTenThousandRaises) {
    CfbBuilder b;
    const auto a = b.addStream(b.root(), u"A", {1});
    b.layout().extraDirectorySectors = 2501;  // entries up to 10,007
    // Id 10,000 exists in this directory, since 2,502 sectors hold entries 0 to 10,007. So the
    // exception comes from a bound on the id, not from the end of the directory; 9,999 below is
    // the highest id that passes.
    b.overrides(a).left = 10000;
    const auto bytes = b.build();
    InspectableFile f;
    EXPECT_THROW(f.open(bytes), std::out_of_range);
    CfbBuilder c;
    const auto ca = c.addStream(c.root(), u"A", {1});
    c.layout().extraDirectorySectors = 2501;
    c.overrides(ca).left = 9999;  // an empty entry: a node with no name
    const auto ok = c.build();
    InspectableFile g;
    ASSERT_EQ(g.open(ok), kOk);
    ASSERT_NE(g.root()->child->left, nullptr);
    EXPECT_EQ(g.root()->child->left->entryIndex, 9999);
}

TEST(CompoundFileTree, DeepTreesNeedNoRecursion) {
    // 9,000 entries, each the left sibling of the one before: a sibling
    // tree 9,000 deep, built, searched, listed and destroyed.
    const uint32_t depth = 9000;
    CfbBuilder b;
    const auto a = b.addStream(b.root(), u"A", {1});
    // One sector from the builder plus 2,251 extra give 9,008 entries, enough for the root, A and
    // 9,000 more.
    b.layout().extraDirectorySectors = depth / 4 + 1;
    auto bytes = b.build();
    const auto &dir = b.built().directorySectors;
    // Four entries of 128 bytes share a sector: entry 9 is in the third directory sector, 128
    // bytes in. The lookup through dir is needed because directory sectors need not be adjacent.
    auto entryOffset = [&](uint32_t e) { return cfbSectorOffset(dir[e / 4]) + (e % 4) * 128; };
    for (uint32_t e = 2; e < depth + 2; ++e) {
        const uint64_t at = entryOffset(e);
        bytes[at] = 'z';
        // Name length in bytes with the terminator, then type 2 for a stream; the left sibling id
        // follows at 0x44, low byte first.
        bytes[at + 0x40] = 4;
        bytes[at + 0x42] = 2;
        // The last entry, 9,001, ends the chain; a link to 9,002 would bring in an unused entry as
        // one more node.
        const uint32_t next = e + 1 < depth + 2 ? e + 1 : cfb::kNoStream;
        for (int i = 0; i < 4; ++i) bytes[at + 0x44 + static_cast<uint64_t>(i)] = static_cast<uint8_t>(next >> (8 * i));
    }
    const uint64_t aAt = entryOffset(static_cast<uint32_t>(a));
    bytes[aAt + 0x44] = 2;
    bytes[aAt + 0x45] = bytes[aAt + 0x46] = bytes[aAt + 0x47] = 0;
    {
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        std::vector<DirectoryNode *> hits;
        f.findAll(f.root(), u"Z", hits);
        EXPECT_EQ(hits.size(), depth);
        std::vector<DirectoryNode *> kids;
        f.listChildren(f.root(), kids);
        EXPECT_EQ(kids.size(), depth + 1);
        // This goes from the deepest node back to the first one listed, so the search must cover
        // the storage's whole tree and not just what hangs below its start.
        EXPECT_EQ(f.findSibling(kids.back(), u"a"), kids.front());
    }  // destroyed here
}

TEST(CompoundFileTree, NameOfThirtyTwoUnits) {
    const std::u16string longName(32, u'Q');
    CfbBuilder b;
    b.addStream(b.root(), longName, {1, 2});
    ASSERT_EQ(longName.size(), 32u);
    const auto bytes = b.build();  // name fills all 64 bytes, length field 64
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    const DirectoryNode *n = f.root()->child.get();
    ASSERT_NE(n, nullptr);
    // 32 units fill the entry's 64 bytes and leave no room for a terminator. The node's buffer has
    // at least one unit more, name[32], and that one must be zero.
    EXPECT_EQ(n->nameView(), longName);
    EXPECT_EQ(n->nameLength, 0);
    EXPECT_EQ(n->name[32], 0);
    EXPECT_NE(findNode(f, std::u16string(32, u'q')), nullptr);
}

TEST(CompoundFileTree, NameLengthFieldDecidesTheCopy) {
    struct Case { uint16_t length; std::u16string seen; };
    // The field is a byte count taken as it stands: 2 copies just A, 4 copies AB. A count of 200
    // goes past the name, which then ends at its zero unit. With 3, the high byte of B is not
    // copied, and for B that byte is zero anyway.
    const Case cases[] = {
        {0, u""}, {2, u"A"}, {4, u"AB"}, {12, u"ABCDE"}, {200, u"ABCDE"},
        {3, std::u16string{u'A', u'B'}},  // an odd count copies B's low byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        CfbBuilder b;
        const auto s = b.addStream(b.root(), u"ABCDE", {1});
        b.overrides(s).nameLength = c.length;
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        EXPECT_EQ(f.root()->child->nameView(), c.seen);
    }
}

// ---- names ------------------------------------------------------------------

TEST(CompoundFileNames, CaseInsensitiveOverTheWholeLength) {
    struct Case { std::u16string a, b; bool equal; };
    // The rows that must differ include near misses: the division and multiplication signs, or [
    // and {, lie 0x20 apart like a letter and its capital but are no case pair, and sharp s is not
    // widened to SS. Final sigma does match the capital sigma.
    const Case cases[] = {
        {u"WorkBook", u"Workbook", true},    {u"_vba_project", u"_VBA_PROJECT", true},
        {u"Workbook", u"Workbook1", false},  {u"Book", u"Boo", false},
        {u"\u00c4rger", u"\u00e4RGER", true}, {u"\u00ff", u"\u0178", true},
        {u"\u03a3\u03c9", u"\u03c3\u03a9", true}, {u"\u03c2", u"\u03a3", true},
        {u"\u042f\u0401", u"\u044f\u0451", true}, {u"\u00df", u"SS", false},
        {u"\u00f7", u"\u00d7", false},       {u"", u"", true},
        {u"A\u0001", u"a\u0001", true},      {u"[", u"{", false},
    };
    for (const Case &c : cases) EXPECT_EQ(namesEqual(c.a, c.b), c.equal) << utf8(c.a) << " / " << utf8(c.b);
}

TEST(CompoundFileNames, FindSibling) {
    CfbBuilder b;
    const auto proj = b.addStorage(b.root(), u"_VBA_PROJECT_CUR");
    const auto vba = b.addStorage(proj, u"VBA");
    b.addStream(vba, u"_VBA_PROJECT", {1});
    b.addStream(vba, u"Module1", {2});
    b.addStream(vba, u"ThisWorkbook", {3});
    b.addStream(b.root(), u"Workbook", {4});
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    DirectoryNode *project = findNode(f, u"_VBA_PROJECT");
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(utf8(f.findSibling(project, u"module1")->nameView()), "Module1");
    EXPECT_EQ(utf8(f.findSibling(project, u"THISWORKBOOK")->nameView()), "ThisWorkbook");
    EXPECT_EQ(f.findSibling(project, u"_vba_project"), project);
    EXPECT_EQ(f.findSibling(project, u"Workbook"), nullptr);  // another storage
    EXPECT_EQ(f.findSibling(project, u"VBA"), nullptr);       // its parent
    DirectoryNode *storage = findNode(f, u"_VBA_PROJECT_CUR");
    EXPECT_EQ(utf8(f.findSibling(storage, u"workbook")->nameView()), "Workbook");
    EXPECT_EQ(f.findSibling(f.root(), u"root entry"), f.root());
    EXPECT_EQ(f.findSibling(f.root(), u"Workbook"), nullptr);
    EXPECT_EQ(f.findSibling(nullptr, u"Workbook"), nullptr);
    std::vector<DirectoryNode *> none;
    f.listChildren(findNode(f, u"Module1"), none);  // a stream has no child tree
    EXPECT_TRUE(none.empty());
}

// ---- readStream -------------------------------------------------------------

TEST(CompoundFileRead, UnitFollowsTheSizeAtTheCutoff) {
    struct Case { uint32_t size; StreamStorage where; bool readable; };
    // Size alone picks the unit: below 4,096 the start is taken as a mini sector number, from
    // 4,096 on as a regular one. Data stored the other way is therefore looked up in the wrong
    // place and comes back different.
    const Case cases[] = {
        {4095, StreamStorage::Auto, true},     {4096, StreamStorage::Auto, true},
        {4095, StreamStorage::Regular, false},  // the reader looks in the mini stream
        {4096, StreamStorage::Mini, false},     // the reader looks in regular sectors
        {1, StreamStorage::Auto, true},        {64, StreamStorage::Auto, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << static_cast<int>(c.where));
        CfbBuilder b;
        b.addPatternStream(b.root(), u"lead", 200, 99);  // so the mini stream exists
        b.addPatternStream(b.root(), u"s", c.size, 5, storedIn(c.where));
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        EXPECT_EQ(readAll(f, findNode(f, u"s")) == b.bytes(2), c.readable);
    }
}

TEST(CompoundFileRead, OffsetsAndLengthsAcrossUnits) {
    struct Case { uint32_t size; Placement placement; uint32_t offset, length, expect; };
    // The chain bounds a read, not the stream's size. 1,000 bytes occupy 16 mini sectors, 1,024
    // bytes, so a read from 900 yields 124; 5,000 bytes occupy 10 sectors, 5,120 bytes, so one
    // from 4,000 yields 1,120.
    const Case cases[] = {
        // Mini stream: offset 100 is byte 36 of mini sector 1 of the chain.
        {1000, Placement::Reversed, 100, 10, 10},
        {1000, Placement::Gapped, 60, 200, 200},
        {1000, Placement::Contiguous, 0, 1000, 1000},
        {1000, Placement::Reversed, 999, 1, 1},
        // Past the size: the rest of the chain's last unit, then the end.
        {1000, Placement::Contiguous, 900, 500, 1024 - 900},
        {100, Placement::Reversed, 0, 1000, 128},
        // Regular sectors.
        {5000, Placement::Reversed, 100, 10, 10},
        {5000, Placement::Gapped, 500, 3000, 3000},
        {5000, Placement::Reversed, 4999, 1, 1},
        {5000, Placement::Contiguous, 4000, 5000, 5120 - 4000},
        {5000, Placement::Contiguous, 5120, 10, 0},  // first unit is past the chain
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << static_cast<int>(c.placement) << " " << c.offset);
        CfbBuilder b;
        b.addPatternStream(b.root(), u"filler", 300, 1);
        b.addPatternStream(b.root(), u"s", c.size, 5, placed(c.placement));
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        // 0xEE marks untouched bytes, with 16 to spare, so that a write just past the returned
        // count shows up in the last check.
        std::vector<uint8_t> out(c.length + 16, 0xEE);
        const uint32_t got = f.readStream(findNode(f, u"s"), c.offset, c.length, out.data());
        ASSERT_EQ(got, c.expect);
        for (uint32_t i = 0; i < got; ++i) {
            const uint32_t at = c.offset + i;
            // Bytes past the stream's size come from the rest of its last unit, which the builder
            // leaves zero.
            ASSERT_EQ(out[i], at < c.size ? b.bytes(2)[at] : 0) << i;
        }
        EXPECT_EQ(out[got], 0xEE);
    }
}

TEST(CompoundFileRead, StopsWhenTheSecondUnitLiesBeyondTheChainLimit) {
    for (bool mini : {false, true}) {
        SCOPED_TRACE(mini);
        CfbBuilder b;
        StreamOptions o;
        o.chain.cutAfter = 1;
        const uint32_t size = mini ? 1000 : 5000;
        b.addPatternStream(b.root(), u"s", size, 5, o);
        auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), kOk);
        // Point the first unit's link just past the chain limit.
        const uint32_t first = b.built().entrySectors[1][0];
        if (mini) {
            f.miniFat_[first] = static_cast<uint32_t>(f.chainLimit()) + 1;
        } else {
            f.fat_[first] = static_cast<uint32_t>(f.chainLimit()) + 1;
        }
        std::vector<uint8_t> out(size);
        const uint32_t unit = mini ? 64 : 512;
        // Opening has read from the source too; from here, one call means the first unit was
        // fetched and the second was not even tried.
        f.source().resetReadCalls();
        EXPECT_EQ(f.readStream(findNode(f, u"s"), 0, size, out.data()), unit);
        EXPECT_EQ(f.source().readCalls(), 1u);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + unit, b.bytes(1).begin()));
    }
}

TEST(CompoundFileRead, UnusableArgumentsGiveZero) {
    CfbBuilder b = simpleDocument();
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    uint8_t out[16];
    const DirectoryNode *module = findNode(f, u"Module1");
    EXPECT_EQ(f.readStream(nullptr, 0, 16, out), 0u);
    EXPECT_EQ(f.readStream(module, 0, 16, nullptr), 0u);
    EXPECT_EQ(f.readStream(module, 0, 0, out), 0u);
    EXPECT_EQ(f.readStream(findNode(f, u"VBA"), 0, 16, out), 0u);
    EXPECT_EQ(f.readStream(f.root(), 0, 16, out), 0u);
    // Offset and length add up to exactly 2^32, which is 0 in 32 bits, so this line also covers an
    // end that wraps.
    EXPECT_EQ(f.readStream(module, 0xFFFFFFF0u, 16, out), 0u);  // far past a mini stream
}

TEST(CompoundFileRead, LoopingChainsAreBoundedByTheLength) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"reg", 5000, 1, looping(3));
    b.addPatternStream(b.root(), u"mini", 1000, 2, looping(0, Placement::Gapped));
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    std::vector<uint8_t> out(100000);
    // The chain has 10 sectors but 100,000 bytes need 196, so the loop is gone round many times
    // and the requested length is what ends the read.
    EXPECT_EQ(f.readStream(findNode(f, u"reg"), 0, 100000, out.data()), 100000u);
    EXPECT_EQ(f.readStream(findNode(f, u"mini"), 0, 100000, out.data()), 100000u);
    // Far along a loop: walked round it, not step by step.
    EXPECT_EQ(f.readStream(findNode(f, u"reg"), 0xFFFFFE00u, 16, out.data()), 16u);
}

TEST(CompoundFileRead, DamagedMiniStreamContainer) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"a", 3000, 1);
    // Two container sectors hold 16 mini sectors, 1,024 bytes, while the stream's own mini chain
    // still runs on for 47.
    b.layout().miniStream.cutAfter = 2;  // mini sectors from 16 on are lost
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), kOk);
    std::vector<uint8_t> out(3000);
    EXPECT_EQ(f.readStream(findNode(f, u"a"), 0, 3000, out.data()), 16u * 64u);
    EXPECT_EQ(f.readStream(findNode(f, u"a"), 17 * 64, 10, out.data()), 0u);
}

}  // namespace
}  // namespace varnoq::test
