// Units a hostile document repeats: a project that lists one module many
// times, a stream of many embedded storages, entries sharing one chain.
// Each distinct unit is matched once, in order; the repeats neither change
// the answer nor pile up copies (one module and one storage are held at a
// time).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formats/powerpoint/powerpoint.h"
#include "engine/scan_job.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "testing/signature_writer.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "testing/vba_project_builder.h"
#include "varnoq/varnoq.h"

using namespace varnoq;
using namespace varnoq::test;

namespace {

using Bytes = std::vector<uint8_t>;

class RepeatedUnits : public ::testing::Test {
protected:
    void SetUp() override {
        SignatureDatabaseWriter w;
        w.addPattern(SignatureGroup::VbaModuleSource, "VbaSource", kTestStringVbaSource);
        w.addPattern(SignatureGroup::PowerPointStorage, "Storage", kTestStringPowerPoint);
        const sigfile::Images images = w.images();
        ASSERT_EQ(db_.loadImages(images.index.data(), images.index.size(), images.signatures.data(),
                                 images.signatures.size()),
                  ENGINE_OK);
    }
    // Scans the document; returns the kind and counts the spans per probe.
    DocumentKind scan(const Bytes &document, std::map<std::string, int> &spans, ScanContext &context) {
        ScanJob job;
        EXPECT_EQ(job.document().openMemory(document.data(), static_cast<uint32_t>(document.size())), ENGINE_OK);
        job.spanObserver = [&](const ProbeSpan &s) { ++spans[s.probe]; };
        char name[64] = {};
        context.nameOut = name;
        job.dispatch(db_, context);
        return job.kind();
    }
    SignatureDatabase db_;
};

Bytes projectDocument(const std::vector<std::pair<std::u16string, std::string>> &modules,
                      const std::vector<std::u16string> &listed) {
    CfbBuilder b;
    auto vba = b.addStorage(b.root(), u"VBA");
    VbaProjectLayout layout;
    layout.references.push_back(VbaReference{std::string(kStdoleReference)});
    std::map<std::u16string, uint32_t> offsets;
    for (const auto &[name, source] : modules) {
        const ModuleStream m = buildModuleStream(source, 64);
        offsets[name] = m.sourceOffset;
        b.addStream(vba, name, m.bytes);
    }
    for (const std::u16string &name : listed) {
        VbaModuleEntry e;
        e.name = name;
        e.sourceOffset = offsets[name];
        layout.modules.push_back(e);
    }
    b.addStream(vba, u"_VBA_PROJECT", buildVbaProjectStream(layout));
    return b.build();
}

std::string source(std::string_view marker) {
    return "Attribute VB_Name = \"M\"\r\nSub AutoOpen()\r\n    ' " + std::string(marker) + "\r\nEnd Sub\r\n";
}

TEST_F(RepeatedUnits, ModuleListedManyTimesIsMatchedOnceAndStillFound) {
    // 10,000 records name the clean module, then one names the infected one.
    std::vector<std::u16string> listed(9999, u"Clean");
    listed.push_back(u"Infected");
    const Bytes doc = projectDocument({{u"Clean", source("nothing")}, {u"Infected", source(kTestStringVbaSource)}}, listed);
    std::map<std::string, int> spans;
    ScanContext context;
    EXPECT_EQ(scan(doc, spans, context), DocumentKind::VbaProject);
    EXPECT_EQ(context.detected, 1);
    EXPECT_EQ(context.virusId, varnoq::kVirusIdBase);
    EXPECT_EQ(spans["vba-stream"], 2);  // each distinct module once as stored
    EXPECT_EQ(spans["vba-source"], 2);  // and once as source
}

TEST_F(RepeatedUnits, InfectedModuleListedManyTimesIsReportedAtItsFirstRecord) {
    const Bytes doc = projectDocument({{u"Infected", source(kTestStringVbaSource)}},
                                      std::vector<std::u16string>(10000, u"Infected"));
    std::map<std::string, int> spans;
    ScanContext context;
    EXPECT_EQ(scan(doc, spans, context), DocumentKind::VbaProject);
    EXPECT_EQ(context.detected, 1);
    EXPECT_EQ(spans["vba-stream"], 1);
    EXPECT_EQ(spans["vba-source"], 1);
}

TEST_F(RepeatedUnits, AStorageSharingAModulesChainDoesNotHideTheModule) {
    // Record "A" names a storage whose start and size are those of module
    // "B": reading it yields nothing, which says nothing about B.
    const ModuleStream infected = buildModuleStream(source(kTestStringVbaSource), 64);
    CfbBuilder b;
    auto vba = b.addStorage(b.root(), u"VBA");
    VbaProjectLayout layout;
    layout.references.push_back(VbaReference{std::string(kStdoleReference)});
    for (const char16_t *name : {u"A", u"B"}) {
        VbaModuleEntry e;
        e.name = name;
        e.sourceOffset = infected.sourceOffset;
        layout.modules.push_back(e);
    }
    b.addStream(vba, u"_VBA_PROJECT", buildVbaProjectStream(layout));
    const auto storage = b.addStorage(vba, u"A");
    const auto module = b.addStream(vba, u"B", infected.bytes);
    b.build();
    b.overrides(storage).start = b.built().entrySectors[static_cast<std::size_t>(module)].front();
    b.overrides(storage).size = static_cast<uint32_t>(infected.bytes.size());
    std::map<std::string, int> spans;
    ScanContext context;
    EXPECT_EQ(scan(b.build(), spans, context), DocumentKind::VbaProject);
    EXPECT_EQ(context.detected, 1);
}

TEST_F(RepeatedUnits, StoragesAreMatchedOneByOneAndTheWalkStopsAtTheFirstHit) {
    for (int infectedAt : {0, 3}) {
        SCOPED_TRACE(infectedAt);
        PptBuilder p;
        for (int i = 0; i < 6; ++i) {
            std::string storage = "storage " + std::to_string(i) + " ";
            if (i == infectedAt || i == 5) storage += kTestStringPowerPoint;
            p.storage(Bytes(storage.begin(), storage.end()));
        }
        CfbBuilder b;
        b.addStream(b.root(), u"PowerPoint Document", p.bytes());
        std::map<std::string, int> spans;
        ScanContext context;
        EXPECT_EQ(scan(b.build(), spans, context), DocumentKind::PowerPoint);
        EXPECT_EQ(context.detected, 1);
        EXPECT_EQ(spans["ppt-storage"], infectedAt + 1);
    }
}

// The document rebuilt entry by entry, with `copies` more entries named
// `name` beside the first stream of that name, all sharing its chain.
Bytes withAliases(const Bytes &doc, std::u16string_view name, int copies) {
    CompoundFile file;
    EXPECT_EQ(file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
    std::vector<DirectoryNode *> nodes;
    file.listAll(file.root(), nodes);
    CfbBuilder b;
    std::map<const DirectoryNode *, CfbBuilder::EntryId> ids{{file.root(), b.root()}};
    CfbBuilder::EntryId first = -1;
    CfbBuilder::EntryId firstParent = b.root();
    for (const DirectoryNode *n : nodes) {
        if (n == file.root()) continue;
        const CfbBuilder::EntryId parent = ids.at(n->parent);
        const std::u16string entryName(n->nameView());
        if (n->type == EntryType::Storage) {
            ids[n] = b.addStorage(parent, entryName);
            continue;
        }
        Bytes bytes(n->size);
        EXPECT_EQ(file.readStream(n, 0, n->size, bytes.data()), n->size);
        ids[n] = b.addStream(parent, entryName, bytes);
        if (first < 0 && namesEqual(n->nameView(), name)) {
            first = ids[n];
            firstParent = parent;
        }
    }
    EXPECT_GE(first, 0);
    std::vector<CfbBuilder::EntryId> more;
    for (int i = 0; i < copies; ++i) more.push_back(b.addStream(firstParent, std::u16string(name), Bytes(8, 0)));
    b.build();
    for (const auto id : more) {
        b.overrides(id).start = b.built().entrySectors[static_cast<std::size_t>(first)].front();
        b.overrides(id).size = static_cast<uint32_t>(b.bytes(first).size());
    }
    return b.build();
}

struct AliasCase {
    const char *label;
    std::u16string_view name;
    Bytes (*build)();
};

const AliasCase kAliasCases[] = {
    {"vba-project", u"_VBA_PROJECT", [] { return wordVbaDocument(source("nothing")); }},
    {"word-document", u"WordDocument", [] { return word6MacroDocument("SUB MAIN\rnothing"); }},
    {"book", u"Book", [] { return excel5BookWorkbook("nothing"); }},
    {"workbook", u"Workbook", [] { return excelMacroSheetWorkbook("nothing"); }},
    {"powerpoint", u"PowerPoint Document", [] { return powerPointDocument("nothing"); }},
};

TEST_F(RepeatedUnits, EntriesSharingAChainAreMatchedOnce) {
    for (const AliasCase &c : kAliasCases) {
        SCOPED_TRACE(c.label);
        const Bytes doc = c.build();
        std::map<std::string, int> once, aliased;
        ScanContext first, second;
        EXPECT_EQ(scan(withAliases(doc, c.name, 0), once, first), DocumentKind::None);
        const Bytes hostile = withAliases(doc, c.name, 40);
        {
            CompoundFile file;
            ASSERT_EQ(file.openMemory(hostile.data(), static_cast<uint32_t>(hostile.size())), ENGINE_OK);
            std::vector<DirectoryNode *> named;
            file.findAll(file.root(), c.name, named);
            ASSERT_EQ(named.size(), 41u);
        }
        EXPECT_EQ(scan(hostile, aliased, second), DocumentKind::None);
        EXPECT_FALSE(once.empty());
        EXPECT_EQ(aliased, once);
    }
}

TEST(VisitPowerPointStorages, SameStoragesAsTheListInOrderAndStopsWhenAsked) {
    PptBuilder p;
    for (int i = 0; i < 5; ++i) {
        const std::string storage = "storage number " + std::to_string(i);
        p.storage(Bytes(storage.begin(), storage.end()));
        p.record(0x03E8, Bytes(12, static_cast<uint8_t>(i)), 0x000F);
    }
    const Bytes &stream = p.bytes();
    const auto listed = collectPowerPointStorages(stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(listed.size(), 5u);
    std::vector<std::string> seen;
    EXPECT_FALSE(visitPowerPointStorages(stream.data(), static_cast<uint32_t>(stream.size()), [&](ByteBuffer &b) {
        seen.emplace_back(reinterpret_cast<const char *>(b.data()), b.length());
        return false;
    }));
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(seen[i], std::string(reinterpret_cast<const char *>(listed[i].data()), listed[i].length()));
    int visits = 0;
    EXPECT_TRUE(visitPowerPointStorages(stream.data(), static_cast<uint32_t>(stream.size()),
                                        [&](ByteBuffer &) { return ++visits == 2; }));
    EXPECT_EQ(visits, 2);
}

}  // namespace
