#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/platform.h"
#include "cfb/byte_source.h"
#include "testing/cfb_builder.h"

namespace varnoq {
namespace {

using test::TempFolder;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

// A source in the file condition over a fresh file of the given bytes.
struct FileSource {
    TempFolder folder;
    platform::NativePath path;
    ByteSource source;
    explicit FileSource(const std::vector<uint8_t> &bytes) : path(folder / "doc.bin") {
        test::writeFile(path, bytes);
        const int fd = ByteSource::openReadOnly(path);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(source.attachDescriptor(fd));
    }
    int64_t filePosition() { return platform::seek(source.descriptor(), 0, SeekFrom::Current); }
};

// A source that keeps the position itself (attachOpened) answers every
// step as one that uses the descriptor's own position: seeks in every
// direction and past the end, reads across the end and inside the kept
// head, the whole-file cache and reads crossing its end, large reads into
// a destination off a cache line; on small and large files.
TEST(ByteSourceOpened, AnswersEveryStepAsThePlainDescriptorCalls) {
    enum Op { Seek, Read, Size, Cache };
    struct Step { Op op; int64_t offset; SeekFrom origin; uint32_t count; };
    const std::vector<Step> steps = {
        {Size, 0, SeekFrom::Start, 0},     {Read, 0, SeekFrom::Start, 4},      {Seek, 0, SeekFrom::Start, 0},
        {Read, 0, SeekFrom::Start, 512},   {Read, 0, SeekFrom::Start, 100},    {Seek, -10, SeekFrom::Current, 0},
        {Read, 0, SeekFrom::Start, 20},    {Seek, -5, SeekFrom::Start, 0},     {Seek, -1, SeekFrom::End, 0},
        {Read, 0, SeekFrom::Start, 8},     {Seek, 7, SeekFrom::End, 0},        {Read, 0, SeekFrom::Start, 8},
        {Seek, -70000, SeekFrom::End, 0},  {Read, 0, SeekFrom::Start, 65536}, {Seek, 3, SeekFrom::Start, 0},
        {Read, 0, SeekFrom::Start, 40000}, {Cache, 0, SeekFrom::Start, 0},     {Seek, 0, SeekFrom::Start, 0},
        {Read, 0, SeekFrom::Start, 300},   {Seek, -2, SeekFrom::End, 0},       {Read, 0, SeekFrom::Start, 4},
        {Read, 0, SeekFrom::Start, 2},     {Seek, 1, SeekFrom::Current, 0},    {Size, 0, SeekFrom::Start, 0},
    };
    for (const size_t size : {size_t{0}, size_t{300}, size_t{100000}, size_t{0x180000}}) {
        SCOPED_TRACE(size);
        TempFolder folder;
        const platform::NativePath path = folder / "doc.bin";
        test::writeFile(path, pattern(size));
        ByteSource plain;
        ASSERT_TRUE(plain.attachDescriptor(ByteSource::openReadOnly(path)));
        ByteSource opened;
        platform::FileState state;
        const int fd = platform::openReadOnly(path, true, state);
        ASSERT_TRUE(opened.attachOpened(fd, state.size));
        std::vector<uint8_t> a(70001), b(70001);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step &st = steps[i];
            switch (st.op) {
            case Seek: EXPECT_EQ(plain.seek(st.offset, st.origin), opened.seek(st.offset, st.origin)); break;
            case Size: EXPECT_EQ(plain.size(), opened.size()); break;
            case Cache:
                plain.cacheInMemory();
                opened.cacheInMemory();
                EXPECT_EQ(plain.inMemory(), opened.inMemory());
                break;
            case Read: {
                // One byte in: the destination is off a cache line.
                const int64_t r = plain.read(a.data() + 1, st.count);
                ASSERT_EQ(r, opened.read(b.data() + 1, st.count));
                if (r > 0) {
                    EXPECT_TRUE(std::equal(a.begin() + 1, a.begin() + 1 + r, b.begin() + 1));
                }
                break;
            }
            }
        }
    }
}

TEST(ByteSourceCache, CachesOnlyFilesBelowOneMebibyte) {
    struct Case { size_t size; bool cached; };
    const Case cases[] = {{0xFFFFF, true}, {0x100000, false}, {0, false}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        FileSource f(pattern(c.size));
        f.source.cacheInMemory();
        EXPECT_EQ(f.source.inMemory(), c.cached);
        EXPECT_GE(f.source.descriptor(), 0);  // the descriptor stays open either way
        if (c.cached) {
            EXPECT_EQ(f.source.length(), c.size);
            EXPECT_EQ(f.source.cursor(), 0u);
            // Left at the end of the file.
            EXPECT_EQ(f.filePosition(), static_cast<int64_t>(c.size));
            std::vector<uint8_t> back(c.size);
            ASSERT_EQ(f.source.read(back.data(), static_cast<uint32_t>(c.size)), static_cast<int64_t>(c.size));
            EXPECT_EQ(back, pattern(c.size));
        } else {
            EXPECT_EQ(f.source.length(), 0u);
        }
    }
}

TEST(ByteSourceMemory, SeekBoundsOnACopy) {
    const std::vector<uint8_t> bytes = pattern(100);
    const int64_t L = 100;
    struct Case { int64_t start; int64_t offset; int origin; int64_t result; };
    // start: cursor before the seek; result -1 leaves the cursor at start.
    const Case cases[] = {
        {0, L, 0, L},      {0, L + 1, 0, -1}, {0, 0, 2, L},      {0, 1, 2, -1},
        {0, -1, 0, -1},    {10, 0, 3, -1},    {10, -L, 2, 0},    {10, -L - 1, 2, -1},
        {10, 5, 1, 15},    {10, -10, 1, 0},   {10, -11, 1, -1},  {10, L - 10, 1, L},
        {10, L - 9, 1, -1}, {10, INT64_MIN, 2, -1}, {10, INT64_MAX, 1, -1}, {10, INT64_MIN, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.offset << " " << c.origin);
        ByteSource s;
        ASSERT_TRUE(s.attachCopy(bytes.data(), static_cast<uint32_t>(bytes.size())));
        ASSERT_EQ(s.seek(c.start, SeekFrom::Start), c.start);
        EXPECT_EQ(s.seek(c.offset, static_cast<SeekFrom>(c.origin)), c.result);
        EXPECT_EQ(s.cursor(), static_cast<uint32_t>(c.result < 0 ? c.start : c.result));
    }
}

TEST(ByteSourceMemory, ReadsAreAllOrNothing) {
    const std::vector<uint8_t> bytes = pattern(64);
    ByteSource s;
    ASSERT_TRUE(s.attachCopy(bytes.data(), 64));
    ASSERT_EQ(s.seek(62, SeekFrom::Start), 62);
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(s.read(out, 4), 0);  // crosses the end, no descriptor to ask
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(s.cursor(), 62u);
    EXPECT_EQ(s.read(out, 2), 2);
    EXPECT_EQ(out[0], bytes[62]);
    EXPECT_EQ(out[1], bytes[63]);
    EXPECT_EQ(s.cursor(), 64u);
    EXPECT_EQ(s.read(out, 1), 0);
    // Writes follow the same rule and mark the copy dirty.
    ASSERT_EQ(s.seek(60, SeekFrom::Start), 60);
    EXPECT_EQ(s.write(out, 8), 0);
    EXPECT_FALSE(s.dirty());
    EXPECT_EQ(s.write(out, 4), 4);
    EXPECT_TRUE(s.dirty());
    EXPECT_EQ(s.length(), 64u);  // a copy never grows
}

TEST(ByteSourceMemory, AttachCopyRefusals) {
    const std::vector<uint8_t> bytes = pattern(16);
    ByteSource s;
    EXPECT_FALSE(s.attachCopy(nullptr, 16));
    EXPECT_FALSE(s.attachCopy(bytes.data(), 0));
    EXPECT_TRUE(s.attachCopy(bytes.data(), 16));
    EXPECT_FALSE(s.attachCopy(bytes.data(), 16));  // a copy is held

    FileSource f(bytes);
    EXPECT_FALSE(f.source.attachCopy(bytes.data(), 16));  // a descriptor is held
    EXPECT_FALSE(f.source.inMemory());
}

TEST(ByteSourceMemory, CopyIsPrivate) {
    std::vector<uint8_t> bytes = pattern(16);
    ByteSource s;
    ASSERT_TRUE(s.attachCopy(bytes.data(), 16));
    bytes[0] ^= 0xFF;
    uint8_t b = 0;
    ASSERT_EQ(s.read(&b, 1), 1);
    EXPECT_EQ(b, pattern(16)[0]);
    ASSERT_EQ(s.seek(0, SeekFrom::Start), 0);
    ASSERT_EQ(s.write("z", 1), 1);
    EXPECT_EQ(bytes[1], pattern(16)[1]);
    EXPECT_TRUE(s.close());  // dirty without a descriptor: nothing to write
    EXPECT_FALSE(s.inMemory());
    EXPECT_EQ(s.length(), 0u);
}

TEST(ByteSourceFile, OriginsAndPositions) {
    FileSource f(pattern(1000));
    EXPECT_EQ(f.source.seek(10, SeekFrom::Start), 10);
    EXPECT_EQ(f.source.seek(5, SeekFrom::Current), 15);
    EXPECT_EQ(f.source.seek(-1, SeekFrom::End), 999);
    EXPECT_EQ(f.source.seek(7, static_cast<SeekFrom>(3)), 7);  // any other origin seeks from the start
    uint8_t out[8];
    EXPECT_EQ(f.source.read(out, 8), 8);
    EXPECT_EQ(out[0], pattern(1000)[7]);
    ASSERT_EQ(f.source.seek(996, SeekFrom::Start), 996);
    EXPECT_EQ(f.source.read(out, 8), 4);  // fewer at the end of the file
    EXPECT_EQ(f.source.read(out, 8), 0);
    EXPECT_EQ(f.source.read(nullptr, 8), 0);
}

TEST(ByteSourceFile, SizeKeepsThePositionAndZeroReadsTouchNothing) {
    FileSource f(pattern(777));
    ASSERT_EQ(f.source.seek(123, SeekFrom::Start), 123);
    EXPECT_EQ(f.source.size(), 777u);
    EXPECT_EQ(f.filePosition(), 123);
    f.source.resetReadCalls();
    uint8_t b;
    EXPECT_EQ(f.source.read(&b, 0), 0);
    EXPECT_EQ(f.source.readCalls(), 0u);
    EXPECT_EQ(f.filePosition(), 123);

    ByteSource empty;
    EXPECT_EQ(empty.size(), 0xFFFFFFFFu);
    EXPECT_EQ(empty.seek(0, SeekFrom::Start), -1);
    EXPECT_EQ(empty.read(&b, 1), 0);
    EXPECT_EQ(empty.write(&b, 1), 0);
}

TEST(ByteSourceFile, CachedFileKeepsTwoIndependentPositions) {
    FileSource f(pattern(4096));
    f.source.cacheInMemory();
    ASSERT_TRUE(f.source.inMemory());
    ASSERT_EQ(f.source.seek(100, SeekFrom::Start), 100);
    EXPECT_EQ(f.filePosition(), 4096);  // memory seeks leave the descriptor alone
    uint8_t out[16];
    EXPECT_EQ(f.source.read(out, 16), 16);
    EXPECT_EQ(f.filePosition(), 4096);
    // Descriptor moves leave the cursor alone.
    platform::seek(f.source.descriptor(), 10, SeekFrom::Start);
    EXPECT_EQ(f.source.cursor(), 116u);
    // A range crossing the copy's end is not served from memory: it goes to
    // the descriptor, at the descriptor's own position.
    ASSERT_EQ(f.source.seek(4090, SeekFrom::Start), 4090);
    EXPECT_EQ(f.source.read(out, 16), 16);
    EXPECT_EQ(out[0], pattern(4096)[10]);
    EXPECT_EQ(f.source.cursor(), 4090u);
}

TEST(ByteSourceFile, DirtyCopyIsWrittenBackWholeOnClose) {
    TempFolder folder;
    const auto path = folder / "doc.bin";
    std::vector<uint8_t> bytes = pattern(3000);
    test::writeFile(path, bytes);
    ByteSource s;
    ASSERT_TRUE(s.open(path, platform::OpenMode::ReadWrite));
    s.cacheInMemory();
    ASSERT_TRUE(s.inMemory());
    ASSERT_EQ(s.seek(2990, SeekFrom::Start), 2990);
    ASSERT_EQ(s.write("0123456789", 10), 10);
    ASSERT_EQ(s.seek(0, SeekFrom::Start), 0);
    ASSERT_EQ(s.write("AB", 2), 2);
    // Move the descriptor somewhere; the write-back must start at 0 anyway.
    platform::seek(s.descriptor(), 1234, SeekFrom::Start);
    EXPECT_TRUE(s.close());
    EXPECT_EQ(s.descriptor(), -1);
    EXPECT_FALSE(s.inMemory());
    EXPECT_FALSE(s.dirty());
    std::copy_n("0123456789", 10, bytes.begin() + 2990);
    bytes[0] = 'A';
    bytes[1] = 'B';
    EXPECT_EQ(test::readFile(path), bytes);
}

TEST(ByteSourceFile, CleanCopyIsNotWrittenAndDropCopyForgetsChanges) {
    TempFolder folder;
    const auto path = folder / "doc.bin";
    const std::vector<uint8_t> bytes = pattern(600);
    test::writeFile(path, bytes);
    ByteSource s;
    ASSERT_TRUE(s.open(path, platform::OpenMode::ReadWrite));
    s.cacheInMemory();
    ASSERT_EQ(s.write("zz", 2), 2);
    s.dropCopy();
    EXPECT_FALSE(s.inMemory());
    EXPECT_FALSE(s.dirty());
    EXPECT_GE(s.descriptor(), 0);
    EXPECT_TRUE(s.close());
    EXPECT_EQ(test::readFile(path), bytes);
}

TEST(ByteSourceFile, OpenModes) {
    TempFolder folder;
    const auto path = folder / "doc.bin";
    ByteSource s;
    EXPECT_FALSE(s.open(path, platform::OpenMode::ReadWrite));  // must exist
    EXPECT_FALSE(s.open(platform::NativePath{}, platform::OpenMode::CreateWrite));
    ASSERT_TRUE(s.open(path, platform::OpenMode::CreateWrite));   // creates
    ASSERT_EQ(s.write("hello", 5), 5);
    const int first = s.descriptor();
    EXPECT_FALSE(s.open(folder / "missing" / "x", platform::OpenMode::ReadWrite));
    EXPECT_EQ(s.descriptor(), first);  // a failed open keeps the old descriptor
    ASSERT_TRUE(s.open(path, platform::OpenMode::ReadWrite));
    EXPECT_EQ(s.size(), 5u);  // mode 2 does not truncate
    ASSERT_TRUE(s.open(path, platform::OpenMode::Append));
    ASSERT_EQ(s.write("!", 1), 1);
    ASSERT_TRUE(s.open(path, platform::OpenMode::ReadOnly));
    EXPECT_EQ(s.write("?", 1), -1);  // read only
    EXPECT_TRUE(s.close());
    const std::vector<uint8_t> expect = {'h', 'e', 'l', 'l', 'o', '!'};
    EXPECT_EQ(test::readFile(path), expect);
    EXPECT_EQ(ByteSource::openReadOnly(folder / "missing"), -1);
    EXPECT_EQ(ByteSource::openReadOnly(platform::NativePath{}), -1);
}

TEST(ByteSourceFile, AttachKeepsTheOldDescriptorWhenItCannotBeClosed) {
    ByteSource s;
    EXPECT_TRUE(s.attachDescriptor(-1));
    EXPECT_EQ(s.descriptor(), -1);
    // A number that is no open descriptor cannot be closed.
    const int bogus = 1 << 20;
    ASSERT_TRUE(s.attachDescriptor(bogus));
    EXPECT_FALSE(s.attachDescriptor(-1));
    EXPECT_EQ(s.descriptor(), bogus);
    EXPECT_FALSE(s.close());
    EXPECT_EQ(s.descriptor(), bogus);
}

// What a cleaning scan read is remembered block by block, from the
// descriptor of a large file and from the memory copy of a small one; a
// block changed since by another writer is found, a block never read is
// not compared.
TEST(ByteSourceRemembered, ABlockChangedSinceItWasReadIsFound) {
    struct Case {
        const char *what;
        std::size_t size;
        bool cache;
    };
    const Case cases[] = {{"read through the descriptor", 0x180000, false}, {"cached whole", 0x8000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FileSource f(pattern(c.size));
        f.source.rememberReads();
        if (c.cache) {
            f.source.cacheInMemory();
            ASSERT_TRUE(f.source.inMemory());
        } else {
            std::vector<uint8_t> buffer(1000);
            ASSERT_EQ(f.source.seek(4096, SeekFrom::Start), 4096);
            ASSERT_EQ(f.source.read(buffer.data(), 1000), 1000);  // blocks 64..78 whole, 79 in part
        }
        f.source.freezeReads();
        // The writer's descriptor: the source now reads and compares through it.
        f.source.close();
        ASSERT_TRUE(f.source.open(f.path, platform::OpenMode::ReadWrite));
        EXPECT_TRUE(f.source.unchangedSinceRead(4096, 512));

        const int other = platform::openWithMode(f.path, platform::OpenMode::ReadWrite);
        ASSERT_GE(other, 0);
        auto poke = [&](int64_t at) {
            const uint8_t x = 0xEE;
            ASSERT_EQ(platform::seek(other, at, SeekFrom::Start), at);
            ASSERT_EQ(platform::write(other, &x, 1), 1);
        };
        poke(5100);  // block 79 (5056..5119): read only in part through the descriptor
        EXPECT_EQ(f.source.unchangedSinceRead(5056, 64), !c.cache) << "a block read in part is not compared";
        poke(4500);
        EXPECT_FALSE(f.source.unchangedSinceRead(4096, 512));
        EXPECT_TRUE(f.source.unchangedSinceRead(0, 4096)) << (c.cache ? "unchanged" : "never read");
        poke(100);
        EXPECT_EQ(f.source.unchangedSinceRead(0, 4096), !c.cache);
        platform::close(other);
    }
}

}  // namespace
}  // namespace varnoq
