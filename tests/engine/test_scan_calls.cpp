// What scanning one file costs in calls to the operating system (counted
// by the platform layer, not timed): a file that is no document is opened,
// examined once through its descriptor, read once at its head and closed;
// a small compound document is read whole in one more read. No seeks: the
// byte source keeps the position itself (Windows' C runtime has no
// positioned read, so there each read is a seek and a read).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "tests/support/default_engine.h"

namespace fs = std::filesystem;

namespace {

using ScanCalls = varnoq::test::DefaultEngineSuite<>;

#if defined(_WIN32)
constexpr uint64_t kSeeksPerRead = 1;
#else
constexpr uint64_t kSeeksPerRead = 0;
#endif

struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t reads;
};

TEST_F(ScanCalls, ANonDocumentIsOpenedExaminedReadOnceAndClosed) {
    varnoq::test::TempFolder temp;
    std::vector<uint8_t> noise(3000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 31 + 7);
    varnoq::test::CfbBuilder b;
    b.addPatternStream(b.root(), u"WordDocument", 6000, 3);
    b.addPatternStream(b.root(), u"Small", 300, 5);
    const std::vector<Case> cases = {
        {"text shorter than a header", {'h', 'e', 'l', 'l', 'o', '\n'}, 1},
        {"binary file past a header", noise, 1},
        {"empty file", {}, 0},
        {"small compound document", b.build(), 2},
    };
    for (const Case &c : cases) {
        const fs::path path = temp / "file.bin";
        varnoq::test::writeFile(path, c.bytes);
        varnoq::platform::CallCounts &counts = varnoq::platform::callCounts();
        counts = {};
        ScanResult r{};
        varnoq::ScanFileInfo info;
        engine_->scanFile(path, r, 0, info);
        EXPECT_EQ(counts.opens, 1u) << c.what;
        EXPECT_EQ(counts.stats, 1u) << c.what;
        EXPECT_EQ(counts.reads, c.reads) << c.what;
        EXPECT_EQ(counts.seeks, kSeeksPerRead * c.reads) << c.what;
        EXPECT_EQ(counts.writes, 0u) << c.what;
        EXPECT_EQ(counts.closes, 1u) << c.what;
        EXPECT_TRUE(info.opened) << c.what;
        EXPECT_EQ(info.size, c.bytes.size()) << c.what;
    }
}

}  // namespace
