// The fixture builder itself: its sibling trees must be what MS-CFB readers
// that search by order expect, and its files must read back.
#include <gtest/gtest.h>

#include "tests/cfb/storage_test_util.h"

namespace varnoq::test {
namespace {

// Checks one sibling tree: in-order sequence sorted by the MS-CFB order,
// no red node with a red child, the same number of black nodes on every
// path, black top. Returns the black height, or -1 after a failure.
int checkTree(const DirectoryNode *n, std::vector<std::u16string> &inOrder) {
    // An empty subtree has height 0, so a leaf with two missing children balances and returns 1 if
    // black, 0 if red.
    if (n == nullptr) return 0;
    if (n->colour == 0) {
        if ((n->left && n->left->colour == 0) || (n->right && n->right->colour == 0)) {
            ADD_FAILURE() << "red node with a red child: " << utf8(n->nameView());
            return -1;
        }
    }
    const int l = checkTree(n->left.get(), inOrder);
    inOrder.emplace_back(n->nameView());
    const int r = checkTree(n->right.get(), inOrder);
    // A failure below is passed up before the heights are compared, because -1 against a real
    // height would be reported a second time as an imbalance.
    if (l < 0 || r < 0) return -1;
    if (l != r) {
        ADD_FAILURE() << "black heights differ under " << utf8(n->nameView());
        return -1;
    }
    return l + (n->colour == 1 ? 1 : 0);
}

TEST(CfbBuilder, SiblingTreesAreRedBlackInMsCfbOrder) {
    for (int count = 1; count <= 40; ++count) {
        SCOPED_TRACE(count);
        CfbBuilder b;
        // Names of mixed length and case, added in a scrambled order.
        for (int i = 0; i < count; ++i) {
            // 17 shares a factor with count just at 17 and 34; elsewhere k takes each value below
            // count once. At 17 every k is 5 and the names repeat, so the order check further down
            // has to accept equal neighbours.
            const int k = (i * 17 + 5) % count;
            // k sets length, case and letter: 6 gives B three times and then the digit, BBB6,
            // while 5 gives bb5.
            std::u16string name(static_cast<size_t>(1 + k % 4), static_cast<char16_t>((k % 2 ? u'a' : u'A') + k / 4));
            name += static_cast<char16_t>(u'0' + k % 10);
            b.addStream(b.root(), name, {static_cast<uint8_t>(k)});
        }
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        const DirectoryNode *top = f.root()->child.get();
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->colour, 1);
        std::vector<std::u16string> inOrder;
        // checkTree returns -1 for a broken tree; a black top by itself already brings a balanced
        // one to at least 1.
        EXPECT_GE(checkTree(top, inOrder), 1);
        ASSERT_EQ(inOrder.size(), static_cast<size_t>(count));
        for (size_t i = 1; i < inOrder.size(); ++i)
            EXPECT_LE(CfbBuilder::compareNames(inOrder[i - 1], inOrder[i]), 0) << utf8(inOrder[i - 1]) << " " << utf8(inOrder[i]);
    }
}

TEST(CfbBuilder, CompareNamesIsLengthThenUpperCase) {
    // Length decides first: two units sort before three although Z comes after A.
    EXPECT_LT(CfbBuilder::compareNames(u"Zz", u"aaa"), 0);
    EXPECT_EQ(CfbBuilder::compareNames(u"abc", u"ABC"), 0);
    EXPECT_LT(CfbBuilder::compareNames(u"ABC", u"abd"), 0);
    EXPECT_GT(CfbBuilder::compareNames(u"_", u"a"), 0);  // '_' (0x5F) after 'A' (0x41)
}

TEST(CfbBuilder, EveryPlacementReadsBack) {
    for (Placement p : {Placement::Contiguous, Placement::Reversed, Placement::Gapped}) {
        SCOPED_TRACE(static_cast<int>(p));
        CfbBuilder b;
        // Entry ids count up from the root's 0 in the order of adding, so Macros is 1, mini 2 and
        // regular 3, the ids given to bytes() below.
        const auto s = b.addStorage(b.root(), u"Macros");
        b.addPatternStream(s, u"mini", 3000, 1, placed(p));
        // 70,000 bytes take 137 sectors of 512, more than the 128 links one FAT sector holds, so
        // the FAT itself has several sectors to place.
        b.addPatternStream(s, u"regular", 70000, 2, placed(p));
        b.addStream(b.root(), u"empty", {});
        b.layout().directory.placement = p;
        b.layout().miniStream.placement = p;
        b.layout().miniFat.placement = p;
        b.layout().fat.placement = p;
        b.layout().fatFirst = p != Placement::Reversed;
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        EXPECT_EQ(readAll(f, findNode(f, u"mini")), b.bytes(2));
        EXPECT_EQ(readAll(f, findNode(f, u"regular")), b.bytes(3));
        ASSERT_NE(findNode(f, u"empty"), nullptr);
        EXPECT_EQ(findNode(f, u"empty")->size, 0u);
        EXPECT_EQ(findNode(f, u"empty")->start, cfb::kEndOfChain);
    }
}

TEST(CfbBuilder, ExplicitPlacementAndOrder) {
    CfbBuilder b;
    // 5,632 bytes are exactly 11 sectors, one for each number listed. The list gives the chain
    // order, so sector 40 comes first and 12 links to 30.
    const auto a = b.addPatternStream(b.root(), u"a", 3 * 512 + 4096, 1, placedAt({40, 12, 30, 31, 32, 33, 34, 35, 36, 37, 38}));
    const auto m = b.addPatternStream(b.root(), u"m", 3 * 64, 2, placedAt({9, 3, 4}));
    // The ids stay as handed out while the entries move: m lands at index 1 and a at 2.
    b.setDirectoryOrder({0, m, a});
    const auto bytes = b.build();
    EXPECT_EQ(b.directoryIndex(a), 2);
    EXPECT_EQ(b.built().entrySectors[static_cast<size_t>(a)].front(), 40u);
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    const DirectoryNode *na = findNode(f, u"a");
    ASSERT_NE(na, nullptr);
    EXPECT_EQ(na->entryIndex, 2);
    EXPECT_EQ(na->start, 40u);
    EXPECT_EQ(readAll(f, na), b.bytes(a));
    EXPECT_EQ(f.nextSector(12), 30);
    EXPECT_EQ(readAll(f, findNode(f, u"m")), b.bytes(m));
    EXPECT_EQ(f.nextMiniSector(9), 3);
}

TEST(CfbBuilder, ExtraTablesAndTablesLast) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"s", 6000, 1);
    b.addPatternStream(b.root(), u"m", 600, 2);
    b.layout().extraFatSectors = 2;
    b.layout().fatFirst = false;
    b.layout().fat.placement = Placement::Gapped;
    const auto bytes = b.build();
    // The streams need one FAT sector; the two extra ones make three.
    ASSERT_EQ(b.built().fatSectors.size(), 3u);
    EXPECT_GT(b.built().fatSectors.front(), b.built().directorySectors.front());
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    EXPECT_EQ(f.fatSectorCount_, 3);
    EXPECT_EQ(readAll(f, findNode(f, u"s")), b.bytes(1));
    EXPECT_EQ(readAll(f, findNode(f, u"m")), b.bytes(2));
}

}  // namespace
}  // namespace varnoq::test
