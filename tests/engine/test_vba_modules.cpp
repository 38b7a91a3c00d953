// Which modules the VBA probe matches: the performance cache's and the dir
// stream's, seen through the spans a scan visits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scan_job.h"
#include "testing/cfb_builder.h"
#include "testing/ovba_compressor.h"
#include "testing/vba_project_builder.h"
#include "varnoq/varnoq.h"

namespace varnoq {
namespace {

using namespace varnoq::test;

// The strings are copies, so a Seen stays valid after the callback that filled it. The text is
// empty for every probe but vba-source.
struct Seen {
    std::string probe, origin, text;
};

// Every VBA span of a scan with an empty database (nothing matches, so
// every span is visited), in order; sources as text.
std::vector<Seen> vbaSpans(const std::vector<uint8_t> &document) {
    ScanJob job;
    // EXPECT rather than ASSERT, as a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_EQ(job.document().openMemory(document.data(), static_cast<uint32_t>(document.size())), ENGINE_OK);
    std::vector<Seen> seen;
    // Has to be set before dispatch(), which runs the scan that calls it. The rfind from position
    // 0 is a prefix test that drops the spans of other probes.
    job.spanObserver = [&](const ProbeSpan &s) {
        if (std::string(s.probe).rfind("vba-", 0) != 0) return;
        seen.push_back({s.probe, s.origin ? s.origin : "?",
                        std::string(s.probe) == "vba-source" ? std::string(s.bytes, s.bytes + s.length) : ""});
    };
    SignatureDatabase empty;
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    job.dispatch(empty, context);
    return seen;
}

// A module stream holding two compressed sources: a harmless decoy first,
// then the real one; and the offsets of both.
struct TwoSources {
    std::vector<uint8_t> bytes;
    uint32_t decoy = 0, real = 0;
};
// The filler puts the decoy at offset 48 and the real source right behind the decoy's compressed
// bytes. Each offset leads to a different text, so the text of a span tells which offset was used.
TwoSources twoSources() {
    TwoSources t;
    t.bytes.assign(48, 0x11);  // compiled part
    t.decoy = static_cast<uint32_t>(t.bytes.size());
    const auto decoy = compressOvba("Sub Harmless()\r\nEnd Sub\r\n");
    t.bytes.insert(t.bytes.end(), decoy.begin(), decoy.end());
    t.real = static_cast<uint32_t>(t.bytes.size());
    const auto real = compressOvba("Sub AutoOpen()\r\n  Kill \"x\"\r\nEnd Sub\r\n");
    t.bytes.insert(t.bytes.end(), real.begin(), real.end());
    return t;
}

// dirRecords come in uncompressed and are compressed here, while the cache and the module stream
// are stored as given. The stream name Module1 has to agree with the name in both listings below.
std::vector<uint8_t> document(const std::vector<uint8_t> &cache, const std::vector<uint8_t> &dirRecords,
                              const std::vector<uint8_t> &module) {
    CfbBuilder b;
    auto macros = b.addStorage(b.root(), u"Macros");
    auto vba = b.addStorage(macros, u"VBA");
    b.addStream(vba, u"_VBA_PROJECT", cache);
    b.addStream(vba, u"dir", compressOvba(dirRecords.data(), dirRecords.size()));
    b.addStream(vba, u"Module1", module);
    return b.build();
}

std::vector<uint8_t> dirListing(uint32_t offset) {
    DirStreamLayout dir;
    DirModuleLayout m;
    m.name = "Module1";
    m.textOffset = offset;
    dir.modules = {m};
    return buildDirStream(dir);
}

// One entry per offset, all under the same name. Without offsets the stream still has its version
// and reference but lists no module.
std::vector<uint8_t> cacheListing(uint32_t version, std::vector<uint32_t> offsets) {
    VbaProjectLayout l;
    l.version = version;
    l.references.push_back(VbaReference{std::string(kStdoleReference)});
    for (uint32_t o : offsets) {
        VbaModuleEntry e;
        e.name = u"Module1";
        e.sourceOffset = o;
        l.modules.push_back(e);
    }
    return buildVbaProjectStream(l);
}

TEST(VbaModules, ProjectsWhoseCacheListsNothingAreReadFromTheDirStream) {
    const TwoSources m = twoSources();
    struct Case {
        const char *what;
        std::vector<uint8_t> cache;
    };
    std::vector<uint8_t> purged = cacheListing(0x01000079, {});
    purged[2] = purged[3] = 0xFF;  // version 0xFFFF: the cache was purged
    purged[4] = purged[5] = 0x00;
    // The first two caches do list the real offset, yet the expected origin is dir: for these
    // versions the cache's module list is not used. The other three have no module to offer.
    const Case cases[] = {
        {"VBA7, Office 2010 and later", cacheListing(0x030000B5, {m.real})},
        {"version 0x0200006D", cacheListing(0x0200006D, {m.real})},
        {"purged cache", purged},
        {"cache emptied on purpose", cacheListing(0x01000079, {})},
        {"no cache bytes at all", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto seen = vbaSpans(document(c.cache, dirListing(m.real), m.bytes));
        // One span for the stream as stored and one for its source. The check is fatal so that the
        // indexing below stays in range.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].probe, "vba-stream");
        EXPECT_EQ(seen[0].origin, "dir");
        EXPECT_EQ(seen[1].probe, "vba-source");
        EXPECT_EQ(seen[1].origin, "dir");
        EXPECT_NE(seen[1].text.find("Kill"), std::string::npos);
    }
}

TEST(VbaModules, ACacheThatPointsAtADecoyDoesNotHideTheRealSource) {
    const TwoSources m = twoSources();
    // Both listings name Module1 but disagree on the offset: the cache gives 48, the dir stream
    // the position after the decoy.
    const auto seen = vbaSpans(document(cacheListing(0x01000079, {m.decoy}), dirListing(m.real), m.bytes));
    // The stream once as stored, then the source at each offset: the
    // cache's first, as without a dir stream.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].probe, "vba-stream");
    EXPECT_EQ(seen[0].origin, "cache");
    EXPECT_EQ(seen[1].origin, "cache");
    EXPECT_NE(seen[1].text.find("Harmless"), std::string::npos);
    EXPECT_EQ(seen[2].origin, "dir");
    EXPECT_NE(seen[2].text.find("Kill"), std::string::npos);
}

TEST(VbaModules, ModulesBothListAlikeAreMatchedOnce) {
    const TwoSources m = twoSources();
    for (const bool damagedDir : {false, true}) {
        SCOPED_TRACE(damagedDir ? "dir stream unreadable" : "dir stream agrees");
        std::vector<uint8_t> dir = dirListing(m.real);
        // Cut before document() compresses the records, so what the dir stream holds is three
        // bytes, too few to list a module. The cache alone must then give the same two spans.
        if (damagedDir) dir.resize(3);
        const auto seen = vbaSpans(document(cacheListing(0x01000079, {m.real}), dir, m.bytes));
        ASSERT_EQ(seen.size(), 2u);
        // The cache's entry comes first, so an equal one from the dir stream adds no span and does
        // not change the origin.
        EXPECT_EQ(seen[0].origin, "cache");
        EXPECT_EQ(seen[1].origin, "cache");
    }
}

}  // namespace
}  // namespace varnoq
