/*
 * Checks byte containers and fixed-offset accessors at their limits. The growing buffer takes
 * memory in large steps, and an append it cannot serve returns 0 and leaves data, length and
 * capacity as they were. The cursor may stand before or behind its block, where reads deliver
 * nothing until a seek brings it back. The load and store helpers refuse a range that does not
 * fit, and access past a read buffer's request is tested only in an AddressSanitizer build.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/byte_buffer.h"

namespace varnoq {
namespace {

// A first append of n bytes takes n / 2,000,000 + 1 steps, so exactly 2,000,000 bytes already take
// two. A buffer grows only when the bytes do not fit: 1,000 + 1,999,000 fills the first step to
// its last byte and stays there, while 1,999,000 + 4,096 = 2,003,096 needs the second.
TEST(ByteBuffer, GrowsInStepsOfTwoMillion) {
    struct Case { uint32_t first, second; uint32_t capacityAfterFirst, capacityAfterSecond; };
    const Case cases[] = {
        {4096, 0, 2000000, 2000000},
        {2500000, 0, 4000000, 4000000},
        {1999000, 4096, 2000000, 4000000},  // holding 1,999,000 of 2,000,000, receives 4,096
        {2000000, 1, 4000000, 4000000},     // exactly n / step + 1 steps
        {1000, 1999000, 2000000, 2000000},  // fits exactly: no growth
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " + " << c.second);
        std::vector<uint8_t> src(std::max(c.first, c.second));
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31);
        ByteBuffer b;
        ASSERT_EQ(b.append(src.data(), c.first), c.first);
        EXPECT_EQ(b.capacity(), c.capacityAfterFirst);
        if (c.second) {
            ASSERT_EQ(b.append(src.data(), c.second), c.second);
        }
        EXPECT_EQ(b.capacity(), c.capacityAfterSecond);
        ASSERT_EQ(b.length(), c.first + c.second);
        EXPECT_EQ(b.data()[c.first - 1], src[c.first - 1]);
        // Both appends read from the start of src, hence the index second - 1 there; the guard
        // keeps it from wrapping when second is 0.
        if (c.second) {
            EXPECT_EQ(b.data()[c.first + c.second - 1], src[c.second - 1]);
        }
    }
}

TEST(ByteBuffer, RefusalsChangeNothing) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ByteBuffer b;
    EXPECT_EQ(b.append(bytes, 0), 0u);
    EXPECT_EQ(b.append(nullptr, 4), 0u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    ASSERT_EQ(b.append(bytes, 4), 4u);
    const uint8_t *data = b.data();

    // A growth that fails (as an exhausted heap would) leaves all three.
    ByteBuffer::failNextGrowthForTesting(true);
    // With 4 bytes held, 2,000,000 more exceed the capacity of 2,000,000, so this append has to
    // grow and meets the forced failure.
    std::vector<uint8_t> big(2000000);
    EXPECT_EQ(b.append(big.data(), 2000000), 0u);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(b.capacity(), 2000000u);
    EXPECT_EQ(b.data(), data);
    // The switch belongs to the class, not to this buffer, so it is turned off for the tests that
    // follow.
    ByteBuffer::failNextGrowthForTesting(false);

    // Growth past 32 bits is refused before anything is read or allocated.
    EXPECT_EQ(b.append(bytes, 0xFFFFFFFFu), 0u);
    // The smallest count that overflows: 4 + 0xFFFFFFFC is exactly 2^32.
    EXPECT_EQ(b.append(bytes, 0xFFFFFFFFu - 3), 0u);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.data()[3], 4);
}

TEST(ByteBuffer, ReleaseAndHandOver) {
    ByteBuffer cleared;
    cleared.clear();
    cleared.release();  // nothing held: nothing happens
    cleared.release();
    EXPECT_EQ(cleared.data(), nullptr);

    const uint8_t bytes[3] = {7, 8, 9};
    ByteBuffer a;
    a.append(bytes, 3);
    ByteBuffer b(std::move(a));
    // Reading the moved-from buffer is deliberate: it must have given up its block, or two buffers
    // would own the same one.
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(b.data()[2], 9);
    ByteBuffer c;
    // Gives c a block of its own, so the assignment has to replace one rather than fill an empty
    // buffer.
    c.append(bytes, 1);
    c = std::move(b);
    EXPECT_EQ(c.length(), 3u);
    c.release();
    EXPECT_EQ(c.length(), 0u);
    EXPECT_EQ(c.capacity(), 0u);
    EXPECT_EQ(c.data(), nullptr);
    c.release();
}

TEST(MemoryCursor, ReadsDeliverWhatIsLeft) {
    const uint8_t block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemoryCursor m(block, 10);
    uint8_t out[16] = {};
    ASSERT_EQ(m.seek(6, SeekFrom::Start), 6);
    EXPECT_EQ(m.read(out, 10), 4u);  // 4 left
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[3], 9);
    EXPECT_EQ(m.position(), 10);
    EXPECT_EQ(m.read(out, 1), 0u);  // exactly at the end
    EXPECT_EQ(m.read(nullptr, 1), 0u);
    ASSERT_EQ(m.seek(0, SeekFrom::Start), 0);
    EXPECT_EQ(m.read(nullptr, 1), 0u);
    EXPECT_EQ(m.position(), 0);
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    EXPECT_TRUE(m.readU16(v16));
    EXPECT_EQ(v16, 0x0100);
    // The second argument selects big-endian order: bytes 2, 3, 4, 5 read as 0x02030405.
    EXPECT_TRUE(m.readU32(v32, true));
    EXPECT_EQ(v32, 0x02030405u);
    ASSERT_EQ(m.seek(8, SeekFrom::Start), 8);
    EXPECT_FALSE(m.readU32(v32));  // 2 left: delivers 2, the value is incomplete
    EXPECT_EQ(m.remaining(), 0u);
}

TEST(MemoryCursor, SeekRules) {
    const uint8_t block[10] = {};
    // Origins 0, 1 and 2 are start, current and end. A seek from the start is held to the block's
    // size, while one from the other two may pass the end, as 5 + 100 = 105. Sums stay in the
    // 64-bit range: 10 + the maximum gives the maximum, while the minimum + 5 fits and is exact.
    struct Case { int64_t from; int64_t offset; int origin; int64_t result; int64_t position; };
    const Case cases[] = {
        {3, 11, 0, -1, 10},  // past the size: to the end, -1
        {3, 10, 0, 10, 10},
        {3, -2, 0, -2, -2},  // before the block is a position too
        {1, -3, 1, -2, -2},
        {5, 100, 1, 105, 105},
        {5, 0, 2, 10, 10},
        {5, -4, 2, 6, 6},
        {5, 7, 2, 17, 17},
        {5, 123, 9, 5, 5},   // any other origin reports the position
        {5, std::numeric_limits<int64_t>::max(), 2, std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max()},
        {5, std::numeric_limits<int64_t>::min(), 1, std::numeric_limits<int64_t>::min() + 5,
         std::numeric_limits<int64_t>::min() + 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " " << c.offset << " " << c.origin);
        MemoryCursor m(block, 10);
        m.seek(c.from, SeekFrom::Start);
        EXPECT_EQ(m.seek(c.offset, static_cast<SeekFrom>(c.origin)), c.result);
        EXPECT_EQ(m.position(), c.position);
    }
}

TEST(MemoryCursor, OutsideTheBlockEveryReadDeliversNothingUntilSeekedBack) {
    const uint8_t block[4] = {1, 2, 3, 4};
    MemoryCursor m(block, 4);
    m.seek(1, SeekFrom::Start);
    EXPECT_EQ(m.seek(-3, SeekFrom::Current), -2);
    uint8_t out[4] = {};
    EXPECT_EQ(m.read(out, 4), 0u);
    EXPECT_EQ(m.read(out, 1), 0u);
    EXPECT_EQ(m.position(), -2);
    EXPECT_EQ(m.remaining(), 0u);
    // The reads left the position at -2, so a step of 2 lands exactly on the first byte.
    EXPECT_EQ(m.seek(2, SeekFrom::Current), 0);
    EXPECT_EQ(m.read(out, 4), 4u);
    EXPECT_EQ(out[3], 4);
    m.seek(100, SeekFrom::Current);
    EXPECT_EQ(m.read(out, 1), 0u);
    m.reset();
    EXPECT_EQ(m.base(), nullptr);
    EXPECT_EQ(m.size(), 0);
    EXPECT_EQ(m.position(), 0);
    EXPECT_EQ(m.read(out, 1), 0u);
}

TEST(FixedOffsetLoads, OneOverflowSafeCheck) {
    const uint8_t b[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint32_t v32 = 7;
    uint16_t v16 = 7;
    EXPECT_TRUE(loadLe32(b, 6, 2, v32));
    EXPECT_EQ(v32, 0x66554433u);
    EXPECT_FALSE(loadLe32(b, 6, 3, v32));
    EXPECT_FALSE(loadLe32(b, 3, 0, v32));
    // Adding 4 to this offset wraps to 2, which would pass a plain offset + 4 <= size check.
    EXPECT_FALSE(loadLe32(b, 6, std::numeric_limits<std::size_t>::max() - 1, v32));
    EXPECT_FALSE(loadLe32(nullptr, 6, 0, v32));
    EXPECT_EQ(v32, 0x66554433u);  // untouched by the refusals
    EXPECT_TRUE(loadLe16(b, 6, 4, v16));
    EXPECT_EQ(v16, 0x6655);
    EXPECT_FALSE(loadLe16(b, 6, 5, v16));
    EXPECT_FALSE(loadLe16(b, 1, 0, v16));
    uint8_t w[6] = {};
    EXPECT_TRUE(storeLe32(w, 6, 2, 0xA1B2C3D4u));
    EXPECT_EQ(w[2], 0xD4);
    EXPECT_EQ(w[5], 0xA1);
    EXPECT_FALSE(storeLe32(w, 6, 3, 1));
    EXPECT_TRUE(storeLe16(w, 6, 0, 0xBEEF));
    EXPECT_EQ(le16(w), 0xBEEF);
    EXPECT_FALSE(storeLe16(w, 6, 5, 1));
    // Also shows that the two refused stores wrote nothing: either would have changed byte 5.
    EXPECT_EQ(le32(w + 2), 0xA1B2C3D4u);
}

// A pooled block is larger than what was asked for: under AddressSanitizer
// the bytes past the request stay as unreachable as in an exact block, also
// when a kept block is asked for less the next time.
TEST(ReadBufferDeathTest, BytesPastTheRequestAreCaughtUnderAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
    ReadBuffer b;
    ASSERT_TRUE(b.reserve(4096));
    ASSERT_GT(b.capacity(), 4096u);
    b.data()[4095] = 1;
    ASSERT_TRUE(b.reserve(100));  // the same block, kept
    // volatile keeps the compiler from dropping the stores, so the instrumentation gets to see
    // them.
    volatile uint8_t *p = b.data();
    p[99] = 2;
    EXPECT_DEATH(p[100] = 3, "use-after-poison");
    b.release();
    ReadBuffer again;
    // Asks for the whole pooled size, so the limit set by the 100-byte request must be lifted
    // before the last byte is written.
    ASSERT_TRUE(again.reserve(ReadBuffer::kPooledBytes));
    again.data()[ReadBuffer::kPooledBytes - 1] = 4;  // a block back from the pool is usable whole
#else
    GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

}  // namespace
}  // namespace varnoq
