// The dir stream of VBA projects, and the module list a project gets from
// its performance cache and its dir stream together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/vba/vba_dir_stream.h"
#include "engine/limits.h"
#include "testing/ovba_compressor.h"
#include "testing/vba_project_builder.h"

namespace varnoq {
namespace {

using test::DirModuleLayout;
using test::DirStreamLayout;

std::optional<DirProject> parse(const std::vector<uint8_t> &s) {
    return parseDirStream(s.data(), static_cast<uint32_t>(s.size()));
}

DirModuleLayout module(std::string name, uint32_t offset) {
    DirModuleLayout m;
    m.name = std::move(name);
    m.textOffset = offset;
    return m;
}

// What Office 2003 writes: project information, a registered, a control
// and a project reference, a document module and a private read-only one.
DirStreamLayout office2003() {
    DirStreamLayout l;
    l.registeredReferences = {std::string(test::kStdoleReference)};
    l.controlReference = true;
    l.projectReference = true;
    DirModuleLayout doc = module("ThisDocument", 0x0CA1);
    doc.document = true;
    DirModuleLayout mod = module("Module1", 0x0345);
    mod.readOnly = true;
    mod.isPrivate = true;
    l.modules = {doc, mod};
    return l;
}

TEST(DirStream, ProjectReferencesAndModules) {
    for (bool office2010 : {false, true}) {
        SCOPED_TRACE(office2010 ? "with PROJECTCOMPATVERSION" : "without PROJECTCOMPATVERSION");
        DirStreamLayout l = office2003();
        if (office2010) l.compatVersion = 2;
        const auto p = parse(test::buildDirStream(l));
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->complete);
        EXPECT_EQ(p->sysKind, 1u);
        EXPECT_EQ(p->compatVersion, office2010 ? std::optional<uint32_t>(2) : std::nullopt);
        EXPECT_EQ(p->lcid, 0x0409u);
        EXPECT_EQ(p->codePage, 1252);
        EXPECT_EQ(p->name, u"VBAProject");
        // Read past PROJECTVERSION by its real length, not its size field.
        EXPECT_EQ(p->versionMajor, 0x5A1E3C2Bu);
        EXPECT_EQ(p->versionMinor, 0x0017);
        ASSERT_EQ(p->references.size(), 3u);
        EXPECT_EQ(p->references[0].kind, 0x000D);
        EXPECT_EQ(p->references[0].name, u"stdole");
        EXPECT_EQ(p->references[1].kind, 0x0033);  // original + control: one reference
        EXPECT_EQ(p->references[1].name, u"MSForms");
        EXPECT_EQ(p->references[2].kind, 0x000E);
        ASSERT_EQ(p->modules.size(), 2u);
        EXPECT_EQ(p->modules[0].name, u"ThisDocument");
        EXPECT_EQ(p->modules[0].streamName, u"ThisDocument");
        EXPECT_EQ(p->modules[0].textOffset, 0x0CA1u);
        EXPECT_EQ(p->modules[0].type, 0x0022);
        EXPECT_FALSE(p->modules[0].readOnly);
        EXPECT_EQ(p->modules[1].name, u"Module1");
        EXPECT_EQ(p->modules[1].textOffset, 0x0345u);
        EXPECT_EQ(p->modules[1].type, 0x0021);
        EXPECT_TRUE(p->modules[1].readOnly);
        EXPECT_TRUE(p->modules[1].isPrivate);
    }
}

TEST(DirStream, RecordsAsTheFormatDocumentLaysThemOut) {
    // PROJECTSYSKIND, PROJECTVERSION (Reserved 4, then VersionMajor and
    // VersionMinor: 6 bytes), MODULENAME "M", MODULESTREAMNAME "S" with its
    // Unicode twin, MODULEOFFSET 0x10, MODULETYPE, terminators. A walk that
    // trusted PROJECTVERSION's size field would land inside VersionMajor.
    const std::vector<uint8_t> bytes = {
        0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // PROJECTSYSKIND
        0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x19, 0x00, 0x04, 0x00, 0x07, 0x00,  // PROJECTVERSION
        0x19, 0x00, 0x01, 0x00, 0x00, 0x00, 'M',                                 // MODULENAME
        0x1A, 0x00, 0x01, 0x00, 0x00, 0x00, 'S',                                 // MODULESTREAMNAME
        0x32, 0x00, 0x02, 0x00, 0x00, 0x00, 'S', 0x00,
        0x31, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,              // MODULEOFFSET
        0x21, 0x00, 0x00, 0x00, 0x00, 0x00,                                      // MODULETYPE
        0x2B, 0x00, 0x00, 0x00, 0x00, 0x00,                                      // module terminator
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00,                                      // dir terminator
    };
    const auto p = parse(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->versionMajor, 0x00040019u);
    EXPECT_EQ(p->versionMinor, 7);
    ASSERT_EQ(p->modules.size(), 1u);
    EXPECT_EQ(p->modules[0].name, u"M");
    EXPECT_EQ(p->modules[0].streamName, u"S");
    EXPECT_EQ(p->modules[0].textOffset, 0x10u);
    EXPECT_TRUE(p->complete);
}

TEST(DirStream, UnknownRecordsAreSkippedBySize) {
    DirStreamLayout l = office2003();
    // An id no document names, one that looks like a module record's, and
    // an empty one: none of them may cost the modules.
    l.extraInformation = {{0x7A7A, std::vector<uint8_t>(300, 0x19)}, {0x0099, {0x19, 0x00, 0x01}}, {0x0077, {}}};
    const auto p = parse(test::buildDirStream(l));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->modules.size(), 2u);
    EXPECT_EQ(p->modules[1].textOffset, 0x0345u);
}

TEST(DirStream, NamesPreferTheUnicodeTwinsElseTheProjectsCodePage) {
    DirStreamLayout l;
    l.codePage = 1251;  // Cyrillic: byte 0xC0 is U+0410
    DirModuleLayout both = module("Modul?", 1);
    both.unicodeName = u"Modul\u00E9";
    both.unicodeStreamName = u"Stream\u00E9";
    DirModuleLayout eightBit = module("\xC0\xC1", 2);
    eightBit.omitUnicodeName = true;
    eightBit.unicodeStreamName = u"";  // an empty twin counts as absent
    l.modules = {both, eightBit};
    const auto p = parse(test::buildDirStream(l));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->modules.size(), 2u);
    EXPECT_EQ(p->modules[0].name, u"Modul\u00E9");
    EXPECT_EQ(p->modules[0].streamName, u"Stream\u00E9");
    EXPECT_EQ(p->modules[1].name, u"\u0410\u0411");
    EXPECT_EQ(p->modules[1].streamName, u"\u0410\u0411");
}

TEST(DirStream, BoundsOfNamesAndModules) {
    DirStreamLayout l;
    DirModuleLayout longName = module(std::string(200, 'n'), 1);
    DirModuleLayout noOffset = module("NoOffset", 2);
    noOffset.omitOffset = true;
    l.modules = {longName, noOffset, module("Last", 3)};
    auto p = parse(test::buildDirStream(l));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->modules.size(), 2u);  // without MODULEOFFSET there is no source to find
    EXPECT_EQ(p->modules[0].name, std::u16string(limits::kModuleNameUnits, u'n'));
    EXPECT_EQ(p->modules[1].name, u"Last");

    l.modules.assign(limits::kMaxModules + 5, module("M", 1));
    p = parse(test::buildDirStream(l));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->modules.size(), limits::kMaxModules);
}

TEST(DirStream, DamageKeepsWhatWasCompleteBeforeIt) {
    DirStreamLayout l = office2003();
    const std::vector<uint8_t> whole = test::buildDirStream(l);
    l.modules.resize(1);
    l.endRecord = false;
    const std::size_t afterFirst = test::buildDirStream(l).size();  // up to the first module's terminator

    // Every cut of the stream: never a read outside it, and the modules
    // found are those whose terminator lies inside the cut (the last one
    // also without it once its offset has been read).
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const auto p = parseDirStream(whole.data(), static_cast<uint32_t>(cut));
        if (!p) {
            EXPECT_LT(cut, 10u);  // not even PROJECTSYSKIND
            continue;
        }
        if (cut >= afterFirst) {
            EXPECT_GE(p->modules.size(), 1u) << cut;
        }
        for (std::size_t i = 0; i < p->modules.size(); ++i)
            EXPECT_EQ(p->modules[i].textOffset, i == 0 ? 0x0CA1u : 0x0345u) << cut;
        EXPECT_EQ(p->complete, cut == whole.size()) << cut;
    }

    // A size field that runs past the end stops the walk there.
    struct Case {
        const char *what;
        uint32_t size;
    };
    for (const Case &c : {Case{"one byte too many", 0}, Case{"huge", 0xFFFFFFF0u}}) {
        SCOPED_TRACE(c.what);
        DirStreamLayout d = office2003();
        std::vector<uint8_t> bytes = test::buildDirStream(d);
        // The second module's MODULENAME size field: 6 bytes after the first
        // module's terminator begins the record.
        const std::size_t at = afterFirst + 2;
        const uint32_t size = c.size != 0 ? c.size : static_cast<uint32_t>(bytes.size() - at - 4 + 1);
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
        const auto p = parse(bytes);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->complete);
        ASSERT_EQ(p->modules.size(), 1u);
        EXPECT_EQ(p->modules[0].name, u"ThisDocument");
    }
}

TEST(DirStream, ReadAsStoredCompressed) {
    const std::vector<uint8_t> plain = test::buildDirStream(office2003());
    const std::vector<uint8_t> stored = test::compressOvba(plain.data(), plain.size());
    const auto p = readDirStream(stored.data(), static_cast<uint32_t>(stored.size()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->modules.size(), 2u);
    // Not a compressed container (a chunk header cut off): nothing.
    const std::vector<uint8_t> cut = {0x01, 0xB0};
    EXPECT_FALSE(readDirStream(cut.data(), static_cast<uint32_t>(cut.size())));
    EXPECT_FALSE(readDirStream(nullptr, 10));
}

MacroRecord record(std::u16string name, uint32_t offset) {
    MacroRecord r;
    r.name = std::move(name);
    r.offset = offset;
    return r;
}

TEST(ProjectModules, CacheFirstThenWhatOnlyTheDirListsInDirOrder) {
    DirProject dir;
    auto add = [&dir](std::u16string stream, uint32_t offset) {
        DirModule m;
        m.name = m.streamName = std::move(stream);
        m.textOffset = offset;
        dir.modules.push_back(m);
    };
    add(u"MODULE1", 0x10);  // the cache's, letter case aside: not again
    add(u"Decoy", 0x99);    // the cache points elsewhere: both offsets
    add(u"Hidden", 0x20);   // the cache does not list it
    add(u"Alpha", 0x30);

    struct Expected {
        std::u16string name;
        uint32_t offset;
        ModuleOrigin origin;
    };
    struct Case {
        const char *what;
        std::vector<MacroRecord> cache;
        bool withDir;
        std::vector<Expected> modules;
    };
    const Case cases[] = {
        {"both",
         {record(u"Module1", 0x10), record(u"Decoy", 0x40)},
         true,
         {{u"Module1", 0x10, ModuleOrigin::Cache},
          {u"Decoy", 0x40, ModuleOrigin::Cache},
          {u"Decoy", 0x99, ModuleOrigin::Dir},
          {u"Hidden", 0x20, ModuleOrigin::Dir},
          {u"Alpha", 0x30, ModuleOrigin::Dir}}},
        {"cache rejected or empty",
         {},
         true,
         {{u"MODULE1", 0x10, ModuleOrigin::Dir},
          {u"Decoy", 0x99, ModuleOrigin::Dir},
          {u"Hidden", 0x20, ModuleOrigin::Dir},
          {u"Alpha", 0x30, ModuleOrigin::Dir}}},
        {"no dir stream",
         {record(u"Module1", 0x10)},
         false,
         {{u"Module1", 0x10, ModuleOrigin::Cache}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = unionOfModules(c.cache, c.withDir ? &dir : nullptr);
        ASSERT_EQ(got.size(), c.modules.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].record.name, c.modules[i].name) << i;
            EXPECT_EQ(got[i].record.offset, c.modules[i].offset) << i;
            EXPECT_EQ(got[i].origin, c.modules[i].origin) << i;
        }
    }
    EXPECT_STREQ(moduleOriginName(ModuleOrigin::Cache), "cache");
    EXPECT_STREQ(moduleOriginName(ModuleOrigin::Dir), "dir");
}

TEST(ProjectModules, AtMostTheModuleLimitInAll) {
    std::vector<MacroRecord> cache(limits::kMaxModules - 1, record(u"C", 1));
    DirProject dir;
    for (uint32_t i = 0; i < 5; ++i) {
        DirModule m;
        m.streamName = u"D";
        m.textOffset = i;
        dir.modules.push_back(m);
    }
    const auto got = unionOfModules(cache, &dir);
    ASSERT_EQ(got.size(), limits::kMaxModules);
    EXPECT_EQ(got.back().origin, ModuleOrigin::Dir);
}

}  // namespace
}  // namespace varnoq
