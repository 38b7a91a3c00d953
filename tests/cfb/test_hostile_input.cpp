// Damaged files of every kind the builder can make, and random byte damage
// on top: the reader must open or refuse each one, and every search and
// read on what it opened must stay inside its bounds (the sanitizers watch)
// and end. The only exception allowed out of an open is the out-of-range
// error of the visited sets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "tests/cfb/storage_test_util.h"

namespace varnoq::test {
namespace {

// Opens, lists, searches and reads everything; returns the open's status
// (0x10000009 for the out-of-range error, as the exports report it).
int32_t exercise(const std::vector<uint8_t> &bytes) {
    InspectableFile f;
    int32_t status;
    try {
        status = f.open(bytes);
    } catch (const std::out_of_range &) {
        return 0x10000009;
    }
    if (status != 0) return status;
    std::vector<DirectoryNode *> all;
    f.listAll(f.root(), all);
    std::vector<uint8_t> out(70000);
    for (DirectoryNode *n : all) {
        const uint32_t want = std::min<uint32_t>(n->size, static_cast<uint32_t>(out.size()));
        f.readStream(n, 0, want, out.data());
        f.readStream(n, n->size / 2, 100, out.data());
        f.findSibling(n, u"WordDocument");
        std::vector<DirectoryNode *> kids;
        f.listChildren(n, kids);
        std::vector<DirectoryNode *> found;
        f.findAll(f.root(), n->nameView(), found);
        EXPECT_FALSE(found.empty());
    }
    return status;
}

CfbBuilder base(uint32_t variant) {
    CfbBuilder b;
    const auto s = b.addStorage(b.root(), u"Macros");
    const auto v = b.addStorage(s, u"VBA");
    b.addPatternStream(v, u"Module1", 1766, 1, placed(variant % 2 ? Placement::Gapped : Placement::Reversed));
    b.addPatternStream(v, u"dir", 300, 2);
    b.addPatternStream(b.root(), u"WordDocument", 9000 + variant * 100, 3,
                       placed(variant % 3 ? Placement::Contiguous : Placement::Gapped));
    b.addPatternStream(b.root(), u"1Table", 4095, 4);
    for (uint32_t i = 0; i < variant % 5; ++i) b.addPatternStream(s, std::u16string(1 + i, u'x'), 100 * i + 10, 5);
    b.layout().extraDirectorySectors = variant % 3;
    return b;
}

TEST(HostileInput, BuilderDamage) {
    // Each case damages the base file one way; none may crash or hang.
    std::vector<std::function<void(CfbBuilder &)>> damage = {
        [](CfbBuilder &b) { b.layout().directory.loopTo = 0; },
        [](CfbBuilder &b) { b.layout().miniStream.loopTo = 0; },
        [](CfbBuilder &b) { b.layout().miniStream.endLink = 0x7FFFFFF0; },
        [](CfbBuilder &b) { b.layout().miniFat.cutAfter = 0; },
        [](CfbBuilder &b) { b.overrides(1).child = 1; },
        [](CfbBuilder &b) { b.overrides(2).left = 0; b.overrides(2).right = 1; },
        [](CfbBuilder &b) { b.overrides(3).size = 0xFFFFFFFF; },
        [](CfbBuilder &b) { b.overrides(3).start = 0x7FFFFFFF; },
        [](CfbBuilder &b) { b.overrides(5).size = 100; },  // a regular stream read as mini
        [](CfbBuilder &b) { b.overrides(0).start = 0x00100000; },
        [](CfbBuilder &b) { b.setHeader32(cfbh::kFatSectorCount, 0x80000000); },
        [](CfbBuilder &b) { b.setHeader32(cfbh::kFatSectorCount, 0x7FFFFFFF); },
        [](CfbBuilder &b) { b.setHeader32(cfbh::kDifat, 0x7FFFFFFF); },
        [](CfbBuilder &b) { b.setHeader32(cfbh::kFirstMiniFatSector, 0x7FFFFFFF); },
        [](CfbBuilder &b) { b.truncateTo(3000); },
        [](CfbBuilder &b) { b.truncateTo(5000); },
        [](CfbBuilder &b) { b.layout().minDifatSectors = 8; b.setHeader32(cfbh::kDifat + 4, 0); },
    };
    for (size_t d = 0; d < damage.size(); ++d) {
        for (uint32_t variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(testing::Message() << "damage " << d << " variant " << variant);
            CfbBuilder b = base(variant);
            damage[d](b);
            exercise(b.build());
        }
    }
}

TEST(HostileInput, RandomByteDamage) {
    std::mt19937 random(20260101);
    std::map<int32_t, int> outcomes;
    for (uint32_t round = 0; round < 1000; ++round) {
        CfbBuilder b = base(round % 7);
        std::vector<uint8_t> bytes = b.build();
        const uint32_t hits = 1 + static_cast<uint32_t>(random() % 12);
        for (uint32_t h = 0; h < hits; ++h) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = static_cast<uint8_t>(random()); break;
            case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            case 2: {  // a 32-bit field somewhere in the header or directory
                const size_t field = (random() % 2 ? (random() % 128) : at) & ~size_t{3};
                const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 200000, 9999, 10000,
                                           static_cast<uint32_t>(random())};
                const uint32_t v = values[random() % 10];
                for (size_t i = 0; i < 4 && field + i < bytes.size(); ++i) bytes[field + i] = static_cast<uint8_t>(v >> (8 * i));
                break;
            }
            default: bytes.resize(std::max<size_t>(1, bytes.size() - random() % 2000)); break;
            }
        }
        ++outcomes[exercise(bytes)];
    }
    // Some must still open; the damage is not all fatal.
    EXPECT_GT(outcomes[0], 0);
}

}  // namespace
}  // namespace varnoq::test
