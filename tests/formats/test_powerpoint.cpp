// Embedded storages of "PowerPoint Document" streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/powerpoint/powerpoint.h"
#include "testing/ppt_builder.h"

namespace varnoq {
namespace {

using test::PptBuilder;

// A linear congruential generator modulo 2^32: equal n and seed give equal bytes, so a failing
// case can be repeated. The byte comes from the top of the state because the low bits of such a
// generator repeat after short periods.
std::vector<uint8_t> noise(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t s = seed;
    for (auto &b : v) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(s >> 24);
    }
    return v;
}

// Half noise, half runs: compresses, but not to nothing.
std::vector<uint8_t> storageBytes(std::size_t n, uint32_t seed) {
    auto v = noise(n, seed);
    // Blocks of 64 bytes alternate: bytes 0 to 63 stay noise, bytes 64 to 127 become 1, bytes 192
    // to 255 become 3. With n = 1 there is only noise.
    for (std::size_t i = 0; i < n; ++i)
        if ((i / 64) % 2 == 1) v[i] = static_cast<uint8_t>(i / 64);
    return v;
}

std::vector<std::vector<uint8_t>> collect(const std::vector<uint8_t> &stream) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &s : collectPowerPointStorages(stream.data(), static_cast<uint32_t>(stream.size())))
        out.emplace_back(s.data(), s.data() + s.length());
    return out;
}

TEST(PowerPointStorages, InflatedSizesAtWindowBoundaries) {
    for (std::size_t n : {std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                          std::size_t{16384}, std::size_t{50000}}) {
        for (int level : {0, 6}) {  // level 0: stored blocks, input spans several 8,192-byte chunks
            SCOPED_TRACE(testing::Message() << n << " level " << level);
            const auto data = storageBytes(n, static_cast<uint32_t>(n));
            PptBuilder b;
            // Records of other types stand on both sides: the walk has to step over this one by
            // its length to reach the storage, and the later one must add no entry.
            b.record(0x03E8, std::vector<uint8_t>(40, 1));
            b.storage(data, level);
            b.record(0x0FF0, std::vector<uint8_t>(4, 2));
            const auto got = collect(b.bytes());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], data);
        }
    }
}

TEST(PowerPointStorages, WalkEnds) {
    const auto one = storageBytes(3000, 1), two = storageBytes(5000, 2);
    // `expected` holds the storages in stream order. An empty vector inside it is a storage found
    // but empty, whereas an empty list means that none was found.
    struct Case {
        const char *what;
        std::function<void(PptBuilder &)> build;
        std::vector<std::vector<uint8_t>> expected;
    };
    const Case cases[] = {
        {"two storages in record order", [&](PptBuilder &b) { b.storage(one); b.record(0x0FF5, {1, 2, 3}); b.storage(two); },
         {one, two}},
        {"first record of length 0", [&](PptBuilder &b) { b.record(0x03E8, {}); b.storage(one); }, {}},
        {"length 0 later", [&](PptBuilder &b) { b.storage(one); b.record(0x03E8, {}); b.storage(two); }, {one}},
        {"container passed over whole",
         [&](PptBuilder &b) {
             // If the walk went into the container, `two` would be listed ahead of `one`.
             PptBuilder inner;
             inner.storage(two);
             b.container(0x03E8, inner.bytes());
             b.storage(one);
         },
         {one}},
        {"0x1011 shorter than 4", [&](PptBuilder &b) { b.record(0x1011, {1, 2, 3}); b.storage(one); }, {}},
        {"0x1011 of length 4 is empty", [&](PptBuilder &b) { b.record(0x1011, {0, 0, 0, 0}); b.storage(one); },
         {{}, one}},
        {"next position past the end", [&](PptBuilder &b) { b.storage(one); b.record(0x03E8, {1}, 0, 2); }, {one}},
        {"next position beyond INT32_MAX",
         [&](PptBuilder &b) { b.storage(one); b.record(0x03E8, {1}, 0, 0xFFFFFFF0); b.storage(two); }, {one}},
        {"header cut off", [&](PptBuilder &b) { b.storage(one); b.rawBytes({0, 0, 0x11, 0x10, 1}); }, {one}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PptBuilder b;
        c.build(b);
        EXPECT_EQ(collect(b.bytes()), c.expected);
    }
    EXPECT_TRUE(collectPowerPointStorages(nullptr, 10).empty());
}

TEST(PowerPointStorages, UncompressedDataGivesAnEmptyStorage) {
    const auto after = storageBytes(2000, 3);
    // Less than a chunk, and exactly one: in both the walk resumes at the record's end, so the
    // storage that follows is found.
    for (std::size_t n : {std::size_t{100}, std::size_t{8192}}) {
        SCOPED_TRACE(n);
        auto raw = noise(n, 4);
        raw[0] = 0xD0;  // a compound file's first bytes: no zlib header
        raw[1] = 0xCF;
        PptBuilder b;
        b.storageData(raw, static_cast<uint32_t>(n), 0);
        b.storage(after);
        EXPECT_EQ(collect(b.bytes()), (std::vector<std::vector<uint8_t>>{{}, after}));
    }
    // Longer data: the walk goes on after the first 8,192-byte input chunk,
    // inside the record; a record placed exactly there is read.
    PptBuilder inner;
    inner.storage(after);
    // Must be exactly 8,192 bytes, so that the record appended below begins where the first chunk
    // ends; with one byte more or less the walk would miss its header.
    auto raw = noise(8192, 5);
    raw[0] = 0xD0;
    raw[1] = 0xCF;
    raw.insert(raw.end(), inner.bytes().begin(), inner.bytes().end());
    PptBuilder b;
    b.storageData(raw, 0, 0);
    EXPECT_EQ(collect(b.bytes()), (std::vector<std::vector<uint8_t>>{{}, after}));
}

TEST(PowerPointStorages, RecordPastTheEnd) {
    const auto one = storageBytes(3000, 6);
    const auto big = noise(30000, 7);  // incompressible: zlib data needs several chunks
    PptBuilder b;
    b.storage(one);
    const auto at = b.storage(big, 6);
    auto stream = b.bytes();
    // Counts the 8-byte record header and the 4 bytes ahead of the zlib data, then leaves 12,000
    // bytes of that data: one full chunk and 3,808 bytes of the next. The short read drops the
    // storage whole, including what the first chunk inflated to.
    stream.resize(at + 8 + 4 + 12000);  // the record's zlib data ends in the second chunk
    EXPECT_EQ(collect(stream), (std::vector<std::vector<uint8_t>>{one}));

    // The zlib data ends inside the first, complete chunk: kept, although
    // the record claims more than the stream holds.
    PptBuilder c;
    c.record(0x1011, [&] {
        std::vector<uint8_t> d{0, 0, 0, 0};
        const auto z = test::zlibCompress(one);
        d.insert(d.end(), z.begin(), z.end());
        // Zero padding after the zlib data fills the first chunk to 8,192 bytes. Without it the
        // read itself would come up short, and the storage would be dropped like `big` above.
        d.resize(8192 + 4, 0);
        return d;
    }(), 0x10, 20000);
    EXPECT_EQ(collect(c.bytes()), (std::vector<std::vector<uint8_t>>{one}));
}

TEST(PowerPointStorages, DamagedZlibKeepsWhatInflated) {
    const auto data = storageBytes(40000, 8);
    auto z = test::zlibCompress(data, 0);
    // The record's length fits the halved data, so no read fails here and only the inflating runs
    // out of input. That is why the storage is kept, unlike one cut off by the stream's end.
    z.resize(z.size() / 2);  // stored blocks: the first half inflates as is
    PptBuilder b;
    b.storageData(z, 40000, 1);
    const auto got = collect(b.bytes());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GT(got[0].size(), 10000u);
    EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), data.begin()));
}

TEST(InflateStorage, CursorAndCap) {
    const std::vector<uint8_t> zeros(20000, 0);
    auto z = test::zlibCompress(zeros);
    z.resize(z.size() + 10, 0xAA);  // bytes after the zlib data, inside the record
    MemoryCursor cursor(z.data(), static_cast<int32_t>(z.size()));
    ByteBuffer out;
    // The cap of 20,000 is met exactly and passes; 19,999 below fails on the same data.
    ASSERT_TRUE(inflateStorage(cursor, out, static_cast<uint32_t>(z.size()), 20000));
    EXPECT_EQ(out.length(), 20000u);
    EXPECT_EQ(cursor.position(), static_cast<int64_t>(z.size()));  // after the only chunk read

    MemoryCursor again(z.data(), static_cast<int32_t>(z.size()));
    ByteBuffer capped;
    EXPECT_FALSE(inflateStorage(again, capped, static_cast<uint32_t>(z.size()), 19999));
    // Asks for one byte more than the cursor holds: the chunk comes up short, and the call fails
    // though the zlib data is complete.
    MemoryCursor shortRead(z.data(), static_cast<int32_t>(z.size()));
    ByteBuffer none;
    EXPECT_FALSE(inflateStorage(shortRead, none, static_cast<uint32_t>(z.size()) + 1));
}

}  // namespace
}  // namespace varnoq
