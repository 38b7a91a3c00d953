#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/probes/macro_removal.h"
#include "tests/cfb/edit_test_util.h"
#include "testing/biff_builder.h"

namespace varnoq::test {
namespace {

std::u16string control(char16_t c, std::u16string rest) { return std::u16string(1, c) + rest; }

void put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v.at(at) = static_cast<uint8_t>(x);
    v.at(at + 1) = static_cast<uint8_t>(x >> 8);
}
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

// A Word 97 "WordDocument" stream: file information block (MS-DOC 2.5.1)
// with the magic, the option flags at 0x000A and fcCmds / lcbCmds at
// 0x015A / 0x015E, followed by pattern bytes.
std::vector<uint8_t> word97Stream(uint32_t size, uint16_t flags, uint32_t fc, uint32_t lcb) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 5 + 1);
    put16(v, 0, 0xA5EC);
    put16(v, 0x0A, flags);
    put32(v, 0x15A, fc);
    put32(v, 0x15E, lcb);
    return v;
}

constexpr uint16_t kWhichTable = 0x0200;

// ---- removeVbaProject on Word 97 documents ------------------------------

struct WordFixture {
    CfbBuilder b;
    CfbBuilder::EntryId word = -1, table1 = -1, table0 = -1, module = -1;
};

// Root: WordDocument, 1Table (6000 bytes), 0Table (3000 bytes), a summary
// stream, and Macros with VBA/{_VBA_PROJECT, dir, Module1} and PROJECT.
void buildWordDocument(WordFixture &w, uint16_t flags, uint32_t fc, uint32_t lcb, bool withTables = true) {
    CfbBuilder &b = w.b;
    w.word = b.addStream(b.root(), u"WordDocument", word97Stream(5000, flags, fc, lcb));
    if (withTables) {
        w.table1 = b.addPatternStream(b.root(), u"1Table", 6000, 11);
        w.table0 = b.addPatternStream(b.root(), u"0Table", 3000, 12);
    }
    b.addPatternStream(b.root(), control(5, u"SummaryInformation"), 300, 13);
    const auto macros = b.addStorage(b.root(), u"Macros");
    const auto vba = b.addStorage(macros, u"VBA");
    b.addPatternStream(vba, u"_VBA_PROJECT", 300, 14);
    b.addPatternStream(vba, u"dir", 200, 15);
    StreamOptions gapped;
    gapped.chain.placement = Placement::Gapped;
    w.module = b.addPatternStream(vba, u"Module1", 1500, 16, gapped);
    b.addPatternStream(macros, u"PROJECT", 100, 17);
}

// Checks what a later scan sees of a cleaned document: no project left,
// the file's size and the MS-CFB order intact.
void expectProjectGone(const EditedFile &f) {
    const auto now = f.now();
    EXPECT_EQ(now.size(), f.before.size());
    EXPECT_TRUE(cfbFileOrderHolds(now));
    auto again = readAgain(f.path);
    std::vector<DirectoryNode *> projects;
    again->findAll(again->root(), u"_VBA_PROJECT", projects);
    EXPECT_TRUE(projects.empty());
}

TEST(RemoveVbaProject, WordDocumentLosesModuleCommandsAndProjectStorage) {
    struct Case {
        const char *what;
        uint16_t flags;
        uint32_t fc, lcb;
        bool withTables;
        // stream bytes expected to become zero in a table: entry, from, to
        std::optional<std::pair<bool, std::pair<uint32_t, uint32_t>>> zeroed;  // (1Table?, [from, to))
    };
    const Case cases[] = {
        {"fWhichTblStm set: 1Table", kWhichTable, 1000, 300, true, {{true, {1000, 1300}}}},
        {"fWhichTblStm clear: 0Table", 0x0001, 1000, 300, true, {{false, {1000, 1300}}}},
        {"lcb 0: no table changes", kWhichTable, 1000, 0, true, std::nullopt},
        {"no table stream: only the FIB", kWhichTable, 1000, 300, false, std::nullopt},
        // 1Table's chain holds 12 sectors (6144 bytes): the zeros stop there,
        // past the stream's size but not past its chain.
        {"lcb beyond the chain", kWhichTable, 5000, 0xFFFFFF00, true, {{true, {5000, 6144}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WordFixture w;
        buildWordDocument(w, c.flags, c.fc, c.lcb, c.withTables);
        EditedFile f(w.b);

        EXPECT_EQ(removeVbaProject(f.doc, f.node(u"Module1")), 0);

        auto expected = withStreamBytes(f.before, f.layout, w.module, 0, std::vector<uint8_t>(1500, 0));
        expected = withStreamBytes(expected, f.layout, w.word, 0x15A, std::vector<uint8_t>(8, 0));
        if (c.zeroed) {
            const auto [from, to] = c.zeroed->second;
            expected = withStreamBytes(expected, f.layout, c.zeroed->first ? w.table1 : w.table0, from,
                                       std::vector<uint8_t>(to - from, 0));
        }
        const auto now = f.now();
        EXPECT_TRUE(sameBytes(withDirectoryFrom(expected, now, f.layout), now));
        expectProjectGone(f);
        EXPECT_EQ(childNames(*readAgain(f.path), u""),
                  c.withTables ? (std::vector<std::string>{"\x05SummaryInformation", "0Table", "1Table", "WordDocument"})
                               : (std::vector<std::string>{"\x05SummaryInformation", "WordDocument"}));
    }
}

TEST(RemoveVbaProject, ModuleWithoutAGrandparentStorageIsOnlyZeroed) {
    struct Case {
        const char *what;
        bool inStorage;  // Module1 in VBA below the root (G = root), or in the root itself (no G)
    };
    for (const Case c : {Case{"project storage in the root", true}, Case{"module in the root", false}}) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        b.addStream(b.root(), u"WordDocument", word97Stream(5000, kWhichTable, 100, 50));
        b.addPatternStream(b.root(), u"1Table", 6000, 11);
        const auto holder = c.inStorage ? b.addStorage(b.root(), u"VBA") : b.root();
        b.addPatternStream(holder, u"_VBA_PROJECT", 300, 14);
        const auto module = b.addPatternStream(holder, u"Module1", 700, 16);
        EditedFile f(b);

        EXPECT_EQ(removeVbaProject(f.doc, f.node(u"Module1")), 0);

        // Neither the FIB, nor the table, nor the directory changes.
        EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, module, 0, std::vector<uint8_t>(700, 0)), f.now()));
    }
}

TEST(RemoveVbaProject, NullModuleFails) {
    WordFixture w;
    buildWordDocument(w, kWhichTable, 1000, 300);
    EditedFile f(w.b);
    EXPECT_EQ(removeVbaProject(f.doc, nullptr), -1);
    EXPECT_TRUE(sameBytes(f.before, f.now()));
}

// An embedded Word document with macros inside an OLE object storage whose
// other names ("\x03OCXNAME", "\x03ObjInfo", as a real document holds them)
// sort differently case-sensitively ('b' after 'C') than in MS-CFB order
// ('B' before 'C'). Detaching "Macros" moves "\x03ObjInfo" up past
// "\x03OCXNAME": only the MS-CFB order puts it on the correct side.
TEST(RemoveVbaProject, DetachedStorageKeepsItsSiblingsInMsCfbOrder) {
    CfbBuilder b;
    const auto pool = b.addStorage(b.root(), u"ObjectPool");
    const auto object = b.addStorage(pool, u"_1164869680");
    const auto ocx = b.addPatternStream(object, control(3, u"OCXNAME"), 40, 1);
    const auto objInfo = b.addPatternStream(object, control(3, u"ObjInfo"), 6, 2);
    const auto compObj = b.addPatternStream(object, control(1, u"CompObj"), 100, 3);
    const auto table = b.addPatternStream(object, u"1Table", 800, 4);
    const auto word = b.addStream(object, u"WordDocument", word97Stream(1200, kWhichTable, 100, 50));
    const auto macros = b.addStorage(object, u"Macros");
    const auto vba = b.addStorage(macros, u"VBA");
    b.addPatternStream(vba, u"_VBA_PROJECT", 300, 5);
    b.addPatternStream(vba, u"dir", 200, 6);
    b.addPatternStream(vba, u"ThisDocument", 900, 7);
    b.addPatternStream(macros, u"PROJECT", 100, 8);
    // OCXNAME on top; Macros left of it with 1Table left and ObjInfo right
    // (CompObj left of ObjInfo); WordDocument right of the top. In order.
    auto links = [&](CfbBuilder::EntryId e, uint32_t left, uint32_t right) {
        b.overrides(e).left = left;
        b.overrides(e).right = right;
    };
    const uint32_t none = cfb::kNoStream;
    b.overrides(object).child = static_cast<uint32_t>(ocx);
    links(ocx, static_cast<uint32_t>(macros), static_cast<uint32_t>(word));
    links(macros, static_cast<uint32_t>(table), static_cast<uint32_t>(objInfo));
    links(objInfo, static_cast<uint32_t>(compObj), none);
    links(table, none, none);
    links(compObj, none, none);
    links(word, none, none);
    EditedFile f(b);
    ASSERT_TRUE(cfbFileOrderHolds(f.before));

    EXPECT_EQ(removeVbaProject(f.doc, f.node(u"ThisDocument")), 0);

    expectProjectGone(f);
    EXPECT_EQ(childNames(*readAgain(f.path), u"_1164869680"),
              (std::vector<std::string>{"\x01" "CompObj", "\x03OCXNAME", "\x03ObjInfo", "1Table", "WordDocument"}));
    // The embedded document's FIB and table were cleared too.
    const auto now = f.now();
    EXPECT_EQ(fileLe32(now, streamByteOffset(f.layout, word, 0x15A)), 0u);
    EXPECT_EQ(now.at(streamByteOffset(f.layout, table, 100)), 0);
}

// ---- removeVbaProject on Excel 97 workbooks ------------------------------

struct WorkbookRecords {
    std::vector<uint8_t> bytes;
    uint32_t obProj = 0, vbaSheet = 0, macroSheet = 0, worksheet = 0, afterEof = 0, sheetAfterEof = 0;
};

// Globals with a project record and three BOUNDSHEETs (VBA module 6, macro
// sheet 1, worksheet 0), EOF, then records the walk must not reach.
WorkbookRecords workbookRecords(uint16_t projectType = 0x00D3) {
    BiffBuilder w;
    WorkbookRecords r;
    w.bof(0x0005);
    r.obProj = w.record(projectType, {});
    r.vbaSheet = w.boundSheet(0, 0x06, "Module1");
    r.macroSheet = w.boundSheet(0, 0x01, "Macro1");
    r.worksheet = w.boundSheet(0, 0x00, "Sheet1");
    w.eof();
    r.afterEof = w.record(0x00D3, {});
    r.sheetAfterEof = w.boundSheet(0, 0x06, "Module2");
    w.eof();
    r.bytes = w.bytes();
    return r;
}

TEST(RemoveVbaProject, WorkbookRecordsArePatchedUnlessTheRootAlsoHoldsAWordDocument) {
    for (const bool alsoWord : {false, true}) {
        SCOPED_TRACE(alsoWord ? "WordDocument beside the workbook" : "workbook only");
        const WorkbookRecords records = workbookRecords();
        CfbBuilder b;
        const auto book = b.addStream(b.root(), u"Workbook", records.bytes);
        if (alsoWord) b.addStream(b.root(), u"WordDocument", word97Stream(600, 0, 0, 0));
        const auto project = b.addStorage(b.root(), u"_VBA_PROJECT_CUR");
        const auto vba = b.addStorage(project, u"VBA");
        b.addPatternStream(vba, u"_VBA_PROJECT", 300, 1);
        b.addPatternStream(vba, u"dir", 200, 2);
        const auto sheet = b.addPatternStream(vba, u"Sheet1", 1200, 3);
        b.addPatternStream(project, u"PROJECT", 100, 4);
        EditedFile f(b);

        EXPECT_EQ(removeVbaProject(f.doc, f.node(u"Sheet1")), 0);

        auto patched = records.bytes;
        if (!alsoWord) {
            put16(patched, records.obProj, 0x0022);
            patched.at(records.vbaSheet + 9) = 0x02;  // BoundSheet8 dt: VBA module -> chart
        }
        auto expected = withStreamBytes(f.before, f.layout, sheet, 0, std::vector<uint8_t>(1200, 0));
        expected = withStreamBytes(expected, f.layout, book, 0, patched);
        const auto now = f.now();
        EXPECT_TRUE(sameBytes(withDirectoryFrom(expected, now, f.layout), now));
        expectProjectGone(f);
    }
}

TEST(PatchWorkbookRecords, WalkStopsAtARecordThatRunsPastTheStream) {
    BiffBuilder w;
    w.bof(0x0005);
    const uint32_t sheet = w.boundSheet(0, 0x06, "Module1");
    // A BOUNDSHEET too short to hold its type byte: record offset 9 is the
    // low byte of the next record's length (6), which must stay 6.
    w.record(0x0085, {0, 0, 0});
    const uint32_t next = w.record(0x0055, {1, 2, 3, 4, 5, 6});
    const uint32_t cut = w.recordWithLength(0x0085, 40, {0, 0, 0, 0, 0, 0x06});  // declares more than follows
    CfbBuilder b;
    const auto book = b.addStream(b.root(), u"Workbook", w.bytes());
    EditedFile f(b);

    EXPECT_EQ(patchWorkbookRecords(f.doc, f.node(u"Workbook")), 0);

    auto patched = w.bytes();
    patched.at(sheet + 9) = 0x02;
    ASSERT_EQ(patched.at(cut + 9), 0x06);  // left as it was
    ASSERT_EQ(patched.at(next + 2), 0x06);
    EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, book, 0, patched), f.now()));
    EXPECT_EQ(patchWorkbookRecords(f.doc, nullptr), -1);
}

// ---- removeWordMacros ----------------------------------------------------

TEST(RemoveWordMacros, CommandDataKeepsTwoBytes) {
    struct Case {
        const char *what;
        uint32_t size, fc;
        bool patched;      // 2 written at 0x011C
        bool endMarker;    // 0x40 written at fc + 1
    };
    const Case cases[] = {
        {"0x011F bytes: written back unchanged", 0x011F, 0x100, false, false},
        {"0x0120 bytes", 0x0120, 0x100, true, true},
        {"fc + 1 at the end of the stream", 0x0200, 0x01FF, true, false},
        {"fc + 1 just inside", 0x0200, 0x01FE, true, true},
        {"fc 0xFFFFFFFF does not wrap to offset 0", 0x0200, 0xFFFFFFFF, true, false},
        {"regular sectors", 5000, 4000, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stream(c.size);
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 3 + 7);
        if (c.size >= 0x011C) put32(stream, 0x0118, c.fc);
        CfbBuilder b;
        const auto word = b.addStream(b.root(), u"WordDocument", stream);
        EditedFile f(b);

        EXPECT_EQ(removeWordMacros(f.doc, f.node(u"WordDocument")), 0);

        auto expected = stream;
        if (c.patched) put32(expected, 0x011C, 2);
        if (c.endMarker) expected.at(c.fc + 1) = 0x40;
        EXPECT_TRUE(sameBytes(withStreamBytes(f.before, f.layout, word, 0, expected), f.now()));
    }
}

TEST(RemoveWordMacros, StreamThatCannotBeReadWholeFails) {
    struct Case {
        const char *what;
        std::optional<uint32_t> cutAfter, size;
    };
    const Case cases[] = {
        {"chain shorter than the size", 2, std::nullopt},
        // Not even allocated: the size field cannot ask for more memory
        // than the file backs.
        {"size larger than the whole file", std::nullopt, 0x7FFFFFF0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CfbBuilder b;
        StreamOptions o;
        o.chain.cutAfter = c.cutAfter;
        const auto word = b.addPatternStream(b.root(), u"WordDocument", 5000, 1, o);
        if (c.size) b.overrides(word).size = *c.size;
        EditedFile f(b);
        EXPECT_EQ(removeWordMacros(f.doc, f.node(u"WordDocument")), -1);
        EXPECT_EQ(removeWordMacros(f.doc, nullptr), -1);
        EXPECT_TRUE(sameBytes(f.before, f.now()));
    }
}

// ---- removeBookMacros ----------------------------------------------------

struct BookFixture {
    CfbBuilder b;
    WorkbookRecords records;
    CfbBuilder::EntryId book = -1, module = -1;
};

// Root: Book with the records above (project record `projectData`), the
// storage "_VBA_PROJECT" with dir and Module1, a summary stream, and
// optionally an entry named "Proj1" (a storage with one stream, or a stream).
void buildBook(BookFixture &x, const std::string &projectData, int proj1 /* 0 none, 1 storage, 2 stream */) {
    CfbBuilder &b = x.b;
    BiffBuilder w;
    w.bof(0x0005);
    x.records.obProj = w.obProj(projectData);
    x.records.vbaSheet = w.boundSheet(0, 0x06, "Module1");
    x.records.macroSheet = w.boundSheet(0, 0x01, "Macro1");
    x.records.worksheet = w.boundSheet(0, 0x00, "Sheet1");
    w.eof();
    x.records.afterEof = w.record(0x00D3, {});
    x.records.sheetAfterEof = w.boundSheet(0, 0x06, "Module2");
    x.records.bytes = w.bytes();
    x.book = b.addStream(b.root(), u"Book", x.records.bytes);
    const auto project = b.addStorage(b.root(), u"_VBA_PROJECT");
    b.addPatternStream(project, u"dir", 200, 1);
    x.module = b.addPatternStream(project, u"Module1", 900, 2);
    b.addPatternStream(b.root(), control(5, u"SummaryInformation"), 300, 3);
    if (proj1 == 1) b.addPatternStream(b.addStorage(b.root(), u"Proj1"), u"Module2", 500, 4);
    if (proj1 == 2) b.addPatternStream(b.root(), u"Proj1", 500, 4);
}

TEST(RemoveBookMacros, ModuleEntryBlankedProjectDetachedRecordsNeutralised) {
    struct Case {
        const char *what;
        std::string projectData;
        int proj1;
        const char16_t *module;  // the module the probe matched, if any
        std::vector<std::string> rootAfter;
    };
    const std::string summary = "\x05SummaryInformation";
    const Case cases[] = {
        {"empty project record names _VBA_PROJECT", "", 0, u"Module1", {summary, "Book"}},
        {"project record naming storage Proj1", "Proj1", 1, u"Module2", {summary, "Book", "_VBA_PROJECT"}},
        {"project record naming a stream: nothing detached", "Proj1", 2, nullptr, {summary, "Book", "Proj1", "_VBA_PROJECT"}},
        {"project record naming nothing", "Nowhere", 0, nullptr, {summary, "Book", "_VBA_PROJECT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BookFixture x;
        buildBook(x, c.projectData, c.proj1);
        EditedFile f(x.b);

        DirectoryNode *module = c.module ? f.node(c.module) : nullptr;
        const int32_t moduleEntry = module ? module->entryIndex : -1;
        EXPECT_EQ(removeBookMacros(f.doc, f.node(u"Book"), module), 0);

        const auto now = f.now();
        // Records: the project record becomes 0x00CD, the VBA module sheet a
        // chart sheet; the others, and everything after EOF, stay.
        auto patched = x.records.bytes;
        put16(patched, x.records.obProj, 0x00CD);
        patched.at(x.records.vbaSheet + 9) = 0x02;
        const auto expected = withStreamBytes(f.before, f.layout, x.book, 0, patched);
        if (module) {
            EXPECT_TRUE(sameBytes(withDirectoryFrom(expected, now, f.layout), now));
            // The module's entry: no name, name length 0, start sector 0.
            const uint64_t entry = directoryEntryOffset(f.layout, moduleEntry);
            EXPECT_EQ(std::vector<uint8_t>(now.begin() + static_cast<std::ptrdiff_t>(entry),
                                           now.begin() + static_cast<std::ptrdiff_t>(entry + 64)),
                      std::vector<uint8_t>(64, 0));
            EXPECT_EQ(fileLe16(now, entry + 0x40), 0);
            EXPECT_EQ(fileLe32(now, entry + 0x74), 0u);
        } else {
            EXPECT_TRUE(sameBytes(expected, now)) << "nothing detached, nothing blanked";
        }
        EXPECT_EQ(now.size(), f.before.size());
        EXPECT_EQ(childNames(*readAgain(f.path), u""), c.rootAfter);
        // The blanked entry is in the detached storage: every tree a reader
        // can reach is in order.
        EXPECT_TRUE(cfbFileOrderHolds(now));
    }
}

TEST(RemoveBookMacros, UnreadableBookStillCountsAsCleaned) {
    BookFixture x;
    buildBook(x, "", 0);
    x.b.overrides(x.book).size = 0x7FFFFFF0;  // claims more than the file holds
    EditedFile f(x.b);
    EXPECT_EQ(removeBookMacros(f.doc, f.node(u"Book"), f.node(u"Module1")), 0);
    // Only the module's entry changed (blanked before the Book is read).
    const auto ranges = changedRanges(f.before, f.now());
    ASSERT_FALSE(ranges.empty());
    const uint64_t entry = directoryEntryOffset(f.layout, x.module);
    for (const ByteRange &r : ranges) {
        EXPECT_GE(r.offset, entry);
        EXPECT_LE(r.offset + r.length, entry + 128);
    }
    EXPECT_EQ(removeBookMacros(f.doc, nullptr, f.node(u"Module1")), 0);
}

}  // namespace
}  // namespace varnoq::test
