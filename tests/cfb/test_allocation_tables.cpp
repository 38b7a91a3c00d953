#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/cfb/storage_test_util.h"

namespace varnoq::test {
namespace {

constexpr int32_t kNotCompound = 0x1000000C;

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// ---- loadFat -------------------------------------------------------------

TEST(AllocationTables, FatSectorsNextToEachOtherAreReadInOneRun) {
    struct Case { Placement placement; uint64_t reads; };
    const Case cases[] = {{Placement::Contiguous, 1}, {Placement::Reversed, 3}, {Placement::Gapped, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.placement));
        CfbBuilder b;
        b.addPatternStream(b.root(), u"Big", 300 * 512, 1);  // needs 3 FAT sectors
        b.layout().fat.placement = c.placement;
        const auto bytes = b.build();
        ASSERT_EQ(b.built().fatSectors.size(), 3u);
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        f.source().resetReadCalls();
        f.loadFat();
        EXPECT_EQ(f.source().readCalls(), c.reads);
        EXPECT_EQ(readAll(f, findNode(f, u"Big")), b.bytes(1));
    }
}

TEST(AllocationTables, UnreadableFatSectorOnlyEndsChainsThroughIt) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Big", 300 * 512, 1);
    // The third FAT sector named far beyond the file: its 128 entries stay
    // free, so the stream's chain ends where it needs them.
    b.setHeader32(cfbh::kDifat + 8, 0x00FFFFF0);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    EXPECT_EQ(f.fat_[256], 0xFFFFFFFFu);
    EXPECT_EQ(f.nextSector(256), -1);
    const DirectoryNode *big = findNode(f, u"Big");
    ASSERT_NE(big, nullptr);
    // The stream runs through sectors 256+ in contiguous layout: its read
    // stops at the first sector whose entry is in the lost FAT sector.
    const uint32_t got = static_cast<uint32_t>(readAll(f, big).size());
    EXPECT_LT(got, big->size);
    EXPECT_GT(got, 0u);
}

TEST(AllocationTables, NextSectorHonoursTheHeaderFatCountLiterally) {
    // Three FAT sectors; the header's count decides which are consulted:
    // sector n is looked up when n / 128 <= count (not < count).
    struct Case { uint32_t count; int32_t n; bool found; };
    const Case cases[] = {
        {3, 300, true}, {2, 300, true}, {1, 300, false}, {1, 255, true}, {1, 256, false},
        {0, 127, true}, {0, 128, false}, {0xFFFFFFFF, 0, false}, {0x80000000, 5, false}, {0x7FFFFFFF, 300, true},
    };
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Big", 300 * 512, 1);
    const auto base = b.build();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.n);
        auto bytes = base;
        for (int i = 0; i < 4; ++i) bytes[cfbh::kFatSectorCount + static_cast<size_t>(i)] = static_cast<uint8_t>(c.count >> (8 * i));
        InspectableFile f;
        const int32_t status = f.open(bytes);
        if (status != 0) {
            // With no usable FAT the directory cannot be followed past its
            // first sector, which is still enough to open.
            FAIL() << "open failed with " << status;
        }
        EXPECT_EQ(f.nextSector(c.n) != -1, c.found);
        if (c.found) {
            EXPECT_EQ(static_cast<uint32_t>(f.nextSector(c.n)), f.fat_[static_cast<size_t>(c.n)]);
        }
    }
}

TEST(AllocationTables, SectorOffsetsAreSixtyFourBit) {
    InspectableFile f;
    EXPECT_EQ(f.sectorOffset(-1), -1);
    EXPECT_EQ(f.sectorOffset(0), 512);
    EXPECT_EQ(f.sectorOffset(0x7FFFFFFF), 512 + int64_t{0x7FFFFFFF} * 512);
    uint8_t buf[512];
    EXPECT_FALSE(f.readSector(buf, -2));
    EXPECT_EQ(f.nextSector(-5), -1);
    EXPECT_EQ(f.nextSector(0x7FFFFFFF), -1);  // no extended FAT
}

// ---- DIFAT ----------------------------------------------------------------

TEST(AllocationTables, ExtendedFatCarriesSectorsBeyondTheFixedTable) {
    // More than 109 FAT sectors: the FAT of sectors from 13,952 on lives in
    // FAT sectors named by a DIFAT sector.
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Big", 14100u * 512u, 3);
    b.addPatternStream(b.root(), u"Tail", 9000, 4, placed(Placement::Reversed));
    const auto bytes = b.build();
    ASSERT_GT(b.built().fatSectors.size(), 109u);
    ASSERT_EQ(b.built().difatSectors.size(), 1u);
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    EXPECT_EQ(f.difatSectorCount_, 1u);
    EXPECT_EQ(f.extendedFat_.size(), 128u * 128u);
    EXPECT_EQ(readAll(f, findNode(f, u"Big")), b.bytes(1));
    EXPECT_EQ(readAll(f, findNode(f, u"Tail")), b.bytes(2));
    const uint32_t last = b.built().entrySectors[2].back();
    ASSERT_GE(last, 13952u);
    EXPECT_EQ(static_cast<uint32_t>(f.nextSector(static_cast<int32_t>(last))), cfb::kEndOfChain);
}

TEST(AllocationTables, DifatLimitsAndInconsistentHeaders) {
    struct Case {
        const char *what;
        uint32_t difatSectors;               // DIFAT sectors the builder writes
        std::optional<uint32_t> firstDifat;  // header override
        std::optional<uint32_t> difatCount;  // header override
        int32_t status;
    };
    const Case cases[] = {
        {"eight DIFAT sectors", 8, {}, {}, 0},
        {"nine DIFAT sectors", 9, {}, {}, -1},
        {"no DIFAT, first 0xFFFFFFFE", 0, {}, {}, 0},
        {"no DIFAT, first 0xFFFFFFFF (free)", 0, 0xFFFFFFFF, {}, 0},
        {"first 0xFFFFFFFF (free) with a count", 1, 0xFFFFFFFF, {}, -1},
        {"no DIFAT, first negative", 0, 0xFFFFFFFD, {}, -1},
        {"first DIFAT sector named, count 0", 1, {}, 0, -1},
        {"count 8, chain of 1", 1, {}, 8, -1},
        {"DIFAT sector beyond the file", 1, 0x00100000, {}, -1},
        {"huge count", 1, {}, 0x40000000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        b.addPatternStream(b.root(), u"Data", 5000, 1);
        b.layout().minDifatSectors = c.difatSectors;
        if (c.firstDifat) b.setHeader32(cfbh::kFirstDifatSector, *c.firstDifat);
        if (c.difatCount) b.setHeader32(cfbh::kDifatSectorCount, *c.difatCount);
        const auto bytes = b.build();
        InspectableFile f;
        EXPECT_EQ(f.open(bytes), c.status);
        if (c.status == 0) {
            EXPECT_EQ(readAll(f, findNode(f, u"Data")), b.bytes(1));
            EXPECT_EQ(f.difatSectorCount_, c.difatSectors);
        } else {
            EXPECT_TRUE(f.extendedFat_.empty());
        }
    }
}

TEST(AllocationTables, ExtendedFatLookupsStayInsideTheDifatCount) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Data", 5000, 1);
    b.layout().minDifatSectors = 2;
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    // k = n/128 - 109; j = k / 127 must be below the count of 2.
    const int32_t lastCovered = (109 + 2 * 127) * 128 - 1;
    EXPECT_EQ(f.nextSector(lastCovered), -1);  // free entry, but looked up
    EXPECT_EQ(f.nextSector(lastCovered + 1), -1);
    f.extendedFat_[(1 * 128 + 126) * 128 + 127] = 77;
    EXPECT_EQ(f.nextSector(lastCovered), 77);
    EXPECT_EQ(f.nextSector(109 * 128), -1);
    f.extendedFat_[0] = 55;
    EXPECT_EQ(f.nextSector(109 * 128), 55);
}

// ---- chainLength and MiniFAT ----------------------------------------------

// Mini streams enough for `miniFatSectors` MiniFAT sectors.
CfbBuilder miniHeavy(uint32_t miniFatSectors) {
    CfbBuilder b;
    const uint32_t miniSectors = (miniFatSectors - 1) * 128 + 10;
    uint32_t left = miniSectors;
    for (uint8_t i = 0; left > 0; ++i) {
        const uint32_t n = std::min<uint32_t>(left, 63);
        std::u16string name = u"m";
        name += static_cast<char16_t>(u'A' + i % 26);
        name += static_cast<char16_t>(u'a' + i / 26);
        b.addPatternStream(b.root(), name, n * 64, i);
        left -= n;
    }
    return b;
}

TEST(AllocationTables, MiniFatLengthAgainstTheHeadersCount) {
    struct Case {
        const char *what;
        std::optional<uint32_t> loopTo;
        uint32_t headerCount;  // the value written; the chain has 2 sectors
        uint32_t loaded;       // MiniFAT sectors loaded
        bool lenient;          // the open needed LENIENT_MINIFAT_LENGTH
    };
    // Where the chain and the header disagree, the sectors both have are
    // loaded (as olefile loads them) and the file is never edited.
    const Case cases[] = {
        {"exact", {}, 2, 2, false},
        {"chain one longer than the header says", {}, 1, 1, true},
        {"chain one shorter than the header says", {}, 3, 2, true},
        {"two sectors looping back count three", 0, 3, 3, false},
        {"looping chain against its real length", 0, 2, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b = miniHeavy(2);
        b.layout().miniFat.loopTo = c.loopTo;
        b.setHeader32(cfbh::kMiniFatSectorCount, c.headerCount);
        const auto bytes = b.build();
        ASSERT_EQ(b.built().miniFatSectors.size(), 2u);
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        EXPECT_EQ(f.miniFatSectorCount_, c.loaded);
        EXPECT_EQ((f.lenientReads() & LENIENT_MINIFAT_LENGTH) != 0, c.lenient);
        // Mini sectors past the loaded table are looked up in the file.
        for (size_t e = 1; e < b.entryCount(); ++e)
            EXPECT_EQ(readAll(f, findNode(f, b.name(static_cast<int32_t>(e)))), b.bytes(static_cast<int32_t>(e)));
    }
}

TEST(AllocationTables, EmptyMiniFat) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Big", 5000, 1);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    EXPECT_EQ(f.miniFatSectorCount_, 0u);
    EXPECT_TRUE(f.miniFat_.empty());
}

TEST(AllocationTables, MiniFatChainBeyondTheVisitedSetRaises) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"s", 100, 1);
    b.setHeader32(cfbh::kFirstMiniFatSector, 200000);
    const auto bytes = b.build();
    InspectableFile f;
    EXPECT_THROW(f.open(bytes), std::out_of_range);
    // 199,999 is inside the set: the chain has a length (1) and the open
    // fails the ordinary way.
    CfbBuilder c;
    c.addPatternStream(c.root(), u"s", 100, 1);
    c.setHeader32(cfbh::kFirstMiniFatSector, 199999);
    const auto other = c.build();
    InspectableFile g;
    EXPECT_EQ(g.open(other), -1);
}

TEST(AllocationTables, ChainLengthCountsTheFirstRepeatOnce) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Loop", 10 * 512, 1, looping(2));
    b.addPatternStream(b.root(), u"Plain", 10 * 512, 2);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    EXPECT_EQ(f.chainLength(static_cast<int32_t>(b.built().entrySectors[1][0])), 11u);
    EXPECT_EQ(f.chainLength(static_cast<int32_t>(b.built().entrySectors[2][0])), 10u);
    EXPECT_EQ(f.chainLength(-2), 0u);
    EXPECT_THROW(f.chainLength(200000), std::out_of_range);
    EXPECT_EQ(f.chainLength(199999), 1u);
    // A looping chain is still read only as far as asked.
    std::vector<uint8_t> out(13 * 512);
    EXPECT_EQ(f.readChain(out.data(), 13 * 512, static_cast<int32_t>(b.built().entrySectors[1][0])), 13u * 512u);
    EXPECT_EQ(slice(out, 10 * 512, 3 * 512), slice(b.bytes(1), 2 * 512, 3 * 512));
}

TEST(AllocationTables, NextMiniSectorBeyondTheTableReadsTheFile) {
    // MiniFAT of two sectors looping back: loaded with 3 (a, b, a). Entries
    // past those follow the chain in the file, round the loop.
    CfbBuilder b = miniHeavy(2);
    b.layout().miniFat.loopTo = 0;
    b.setHeader32(cfbh::kMiniFatSectorCount, 3);
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    ASSERT_EQ(f.miniFat_.size(), 384u);
    // Entry 389 is in the chain's fourth sector: a, b, a, b.
    EXPECT_EQ(f.nextMiniSector(384 + 5), f.nextMiniSector(128 + 5));
    EXPECT_EQ(f.nextMiniSector(512 + 9), f.nextMiniSector(9));
    // Far out (2^24 steps round the loop: odd, so sector b) in one go.
    EXPECT_EQ(f.nextMiniSector(0x7FFFFFF0), f.nextMiniSector(128 + 0x70));
    EXPECT_EQ(f.nextMiniSector(-1), -1);

    // Without a loop, entries past the MiniFAT's chain do not exist.
    CfbBuilder c = miniHeavy(2);
    const auto plain = c.build();
    InspectableFile g;
    ASSERT_EQ(g.open(plain), 0);
    EXPECT_EQ(g.nextMiniSector(256), -1);
    EXPECT_EQ(g.nextMiniSector(0x7FFFFFFF), -1);
}

// ---- chain reads ------------------------------------------------------------

TEST(AllocationTables, ReadChainMergesAdjacentSectors) {
    struct Case { Placement placement; uint64_t reads; };
    const Case cases[] = {{Placement::Contiguous, 1}, {Placement::Reversed, 10}, {Placement::Gapped, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.placement));
        CfbBuilder b;
        b.addPatternStream(b.root(), u"Ten", 10 * 512 - 100, 9, placed(c.placement));
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        std::vector<uint8_t> out(10 * 512 - 100);
        f.source().resetReadCalls();
        ASSERT_EQ(f.readChain(out.data(), static_cast<uint32_t>(out.size()), static_cast<int32_t>(b.built().entrySectors[1][0])),
                  out.size());
        EXPECT_EQ(f.source().readCalls(), c.reads);
        EXPECT_EQ(out, b.bytes(1));
    }
}

TEST(AllocationTables, ReadChainStopsAtTheEndAndAtShortReads) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"Nine", 9 * 512, 1, placed(Placement::Gapped));
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    const int32_t start = static_cast<int32_t>(b.built().entrySectors[1][0]);
    std::vector<uint8_t> out(6000);
    EXPECT_EQ(f.readChain(out.data(), 6000, start), 9u * 512u);
    EXPECT_EQ(f.readChain(out.data(), 700, start), 700u);
    EXPECT_EQ(f.readChain(out.data(), 0, start), 0u);
    EXPECT_EQ(f.readChain(out.data(), 100, -2), 0u);
    // A sector beyond the end of a memory copy: the seek fails, nothing more.
    EXPECT_EQ(f.readChain(out.data(), 100, 100000), 0u);
}

TEST(AllocationTables, MiniSectorsAdjacentInTheFileAreReadTogether) {
    struct Case {
        Placement container;  // placement of the mini stream's own sectors
        uint64_t reads;
    };
    // A 20-unit stream starting at mini sector 4 covers mini sectors 4..23,
    // which span three sectors of the mini stream.
    const Case cases[] = {{Placement::Contiguous, 1}, {Placement::Reversed, 3}, {Placement::Gapped, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.container));
        CfbBuilder b;
        b.addPatternStream(b.root(), u"lead", 4 * 64, 1);
        b.addPatternStream(b.root(), u"body", 20 * 64, 2);
        b.layout().miniStream.placement = c.container;
        const auto bytes = b.build();
        InspectableFile f;
        ASSERT_EQ(f.open(bytes), 0);
        std::vector<uint8_t> out(20 * 64);
        f.source().resetReadCalls();
        ASSERT_EQ(f.readMiniChain(out.data(), static_cast<uint32_t>(out.size()), 4), out.size());
        EXPECT_EQ(f.source().readCalls(), c.reads);
        EXPECT_EQ(out, b.bytes(2));
    }
}

TEST(AllocationTables, MiniSectorOffsetsFollowTheMiniStreamChain) {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"a", 30 * 64, 1);
    b.layout().miniStream.placement = Placement::Reversed;
    const auto bytes = b.build();
    InspectableFile f;
    ASSERT_EQ(f.open(bytes), 0);
    const auto &container = b.built().miniStreamSectors;
    ASSERT_EQ(container.size(), 4u);
    for (int32_t m : {0, 7, 8, 17, 29}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(f.miniSectorOffset(m),
                  static_cast<int64_t>(cfbSectorOffset(container[static_cast<size_t>(m / 8)])) + 64 * (m % 8));
    }
    EXPECT_EQ(f.miniSectorOffset(32), -1);  // past the mini stream's chain
    EXPECT_EQ(f.miniSectorOffset(-1), -1);
    f.miniStreamStart_ = -2;
    EXPECT_EQ(f.miniSectorOffset(0), -1);
}

}  // namespace
}  // namespace varnoq::test
