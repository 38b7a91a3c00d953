// End to end: the shipped test viruses through the exports, and the rules
// of the probe dispatch (order, stop rule, cleaning by kind).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "engine/probes/registry.h"
#include "engine/scan_job.h"
#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "testing/test_documents.h"
#include "testing/vba_project_builder.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {


// One row is one document that the three TEST_P tests below each run on. The document comes from a
// function, so it is built afresh inside each test and no test sees bytes another has changed.
struct TestVirus {
    const char *label;
    std::function<std::vector<uint8_t>()> build;
    // Reports carry this number added to kVirusIdBase; the tests add the base themselves, so a row
    // holds the bare number.
    uint32_t identifier;  // in the default database
    DocumentKind kind;
    // False means that a cleaning request still reports the virus but has to leave the file byte
    // for byte as it was.
    bool cleanable;
};

// A new row needs a label that stays unique once '-' has become '_', because the label is the name
// of the test instance.
const TestVirus kViruses[] = {
    {"vba-source", [] { return wordVbaDocument(vbaSourceWith(kTestStringVbaSource)); }, 6, DocumentKind::VbaProject,
     true},
    {"vba-stream", [] { return wordVbaDocument(kPlainVbaSource, kTestStringVbaStream); }, 4, DocumentKind::VbaProject,
     true},
    {"heuristic", [] { return wordVbaDocument(heuristicMacroSource()); }, 0, DocumentKind::VbaProject, true},
    {"excel-vba", [] { return excelVbaWorkbook(vbaSourceWith(kTestStringVbaSource)); }, 6, DocumentKind::VbaProject,
     true},
    // Office 2010 and later: the module is listed by the dir stream alone.
    {"vba-source-office2010",
     [] { return wordVbaDocument(vbaSourceWith(kTestStringVbaSource), {}, VbaWriter::Office2010); }, 6,
     DocumentKind::VbaProject, true},
    {"vba-stream-office2010", [] { return wordVbaDocument(kPlainVbaSource, kTestStringVbaStream, VbaWriter::Office2010); },
     4, DocumentKind::VbaProject, true},
    {"excel-vba-office2010",
     [] { return excelVbaWorkbook(vbaSourceWith(kTestStringVbaSource), {}, VbaWriter::Office2010); }, 6,
     DocumentKind::VbaProject, true},
    {"word-macro", [] { return word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)); },
     3, DocumentKind::WordMacros, true},
    {"book-module", [] { return excel5BookWorkbook(kTestStringBookStream); }, 5, DocumentKind::Excel95Book, true},
    {"macro-sheet", [] { return excelMacroSheetWorkbook(kTestStringMacroSheet); }, 7, DocumentKind::ExcelMacroSheets,
     true},
    {"ppt-storage", [] { return powerPointDocument(kTestStringPowerPoint); }, 2, DocumentKind::PowerPoint, false},
    {"word-window", [] { return wordWindowDocument(kTestStringWordText); }, 1, DocumentKind::WordText, false},
};

// Turns a row's identifier into the text expected in virusName. Entries of group 7 are expected to
// report an empty name. An identifier missing from the list gives "?", so a wrong row shows up as
// a failed comparison and does not pass as a nameless finding.
std::string expectedName(uint32_t identifier) {
    for (const TestSignature &s : kDefaultSignatures)
        if (s.identifier == identifier) return s.group == 7 ? std::string() : std::string(s.name);
    return "?";
}

// Runs each row of kViruses through the exports. The database behind them is loaded once for the
// whole suite, not for each test, so a test here must not unload or replace it.
class Detection : public ::testing::TestWithParam<TestVirus> {
protected:
    static void SetUpTestSuite() {
        qz110122_0004();
        ASSERT_EQ(qz110122_0003(nullptr), ENGINE_OK);  // the built default database beside the executable
    }
    static void TearDownTestSuite() { qz110122_0004(); }
    void SetUp() override {
        dir_ = temp_.path();
    }
    // The temporary folder belongs to the fixture object, which gtest creates anew for each test,
    // so the default name cannot collide between rows.
    fs::path write(const std::vector<uint8_t> &bytes, const char *name = "doc") {
        fs::path p = dir_ / name;
        writeFile(p, bytes);
        return p;
    }
    // Scans through the export with a record zeroed first. Tests pass the same record twice, and
    // without the memset the detected flag of the first scan could be taken for a result of the
    // second.
    static int32_t scan(const fs::path &p, ScanResult &r, bool clean) {
        std::memset(&r, 0, sizeof r);
        r.requestFlags = clean ? REQUEST_CLEAN : 0;
        // The converted path needs a named variable: the export gets a bare pointer into it, which
        // has to stay valid until the call returns.
        const std::u16string wide = platform::toUtf16(p);
        return qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0);
    }
    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
};

TEST_P(Detection, ReportsNameAndIdentifierWithoutChangingTheFile) {
    const TestVirus &v = GetParam();
    const std::vector<uint8_t> doc = v.build();
    const fs::path p = write(doc);
    ScanResult r;
    ASSERT_EQ(scan(p, r, false), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(static_cast<uint32_t>(r.virusId), kVirusIdBase + v.identifier);
    EXPECT_EQ(std::string(r.virusName), expectedName(v.identifier));
    // Compares the whole content, since a stray write could leave the size as it was.
    EXPECT_EQ(readFile(p), doc) << "a scan without cleaning changed the file";

    // The same bytes from memory, cleaning asked: found, never cleaned.
    std::memset(&r, 0, sizeof r);
    r.requestFlags = REQUEST_CLEAN;
    ASSERT_EQ(qz110122_0012(doc.data(), static_cast<uint32_t>(doc.size()), &r, 0), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(static_cast<uint32_t>(r.virusId), kVirusIdBase + v.identifier);
}

// Drives a ScanJob directly with a database of its own, because the kind is read from the job and
// not from the record that the exports fill in.
TEST_P(Detection, KindComesFromTheFirstProbeThatReports) {
    const TestVirus &v = GetParam();
    const std::vector<uint8_t> doc = v.build();
    SignatureDatabase db;
    ASSERT_EQ(db.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    ScanJob job;
    ASSERT_EQ(job.document().openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
    ScanContext context;
    char name[64] = {};
    // The context holds only a pointer to the name buffer, so the buffer has to live until
    // dispatch returns.
    context.nameOut = name;
    EXPECT_EQ(job.dispatch(db, context), ENGINE_OK);
    EXPECT_EQ(job.kind(), v.kind);
}

TEST_P(Detection, CleaningKeepsTheSizeAndRemovesTheVirusWhereItCan) {
    const TestVirus &v = GetParam();
    const std::vector<uint8_t> doc = v.build();
    const fs::path p = write(doc);
    ScanResult r;
    ASSERT_EQ(scan(p, r, true), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, v.cleanable ? 1 : 0);
    // Holds for both sorts of row: a removal overwrites bytes in place and neither truncates nor
    // extends the document.
    EXPECT_EQ(fs::file_size(p), doc.size());
    if (v.cleanable) {
        // A second scan without cleaning is the real proof: the cleaned flag alone would not show
        // that the removal took out what the signatures match.
        ASSERT_EQ(scan(p, r, false), ENGINE_OK);
        EXPECT_EQ(r.detected, 0) << "still infected after cleaning: " << r.virusName;
        // Scan-and-clean of the now clean file: nothing to clean, -1.
        const std::u16string wide = platform::toUtf16(p);
        EXPECT_EQ(qz110122_0014(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), nullptr, 0), -1);
    } else {
        EXPECT_EQ(readFile(p), doc) << "a finding without a removal step changed the file";
    }
}

INSTANTIATE_TEST_SUITE_P(TestViruses, Detection, ::testing::ValuesIn(kViruses),
                         [](const ::testing::TestParamInfo<TestVirus> &param) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "vba-source" becomes "vba_source".
                             std::string n = param.param.label;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// Holds two separate databases: the one behind the exports, reloaded for each test, and db_, which
// is handed to jobs that a test dispatches itself. A test that goes through an export does not use
// db_.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        qz110122_0004();
        ASSERT_EQ(qz110122_0003(nullptr), ENGINE_OK);
        ASSERT_EQ(db_.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
        dir_ = temp_.path();
    }
    void TearDown() override { qz110122_0004(); }
    SignatureDatabase db_;
    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
};

TEST_F(Dispatch, OutOfMemoryInOneProbeDoesNotStopTheNext) {
    // A VBA source virus: with the VBA probe failing for memory, no later
    // probe finds it; with a Word 6 virus the Word macro probe still runs.
    const auto word6 = word6MacroDocument(std::string(kTestStringWordMacro));
    ScanJob job;
    ASSERT_EQ(job.document().openMemory(word6.data(), static_cast<uint32_t>(word6.size())), ENGINE_OK);
    // Has to be set before dispatch. It makes the probe of this kind fail as if memory had run
    // out, while the others run as usual.
    job.failProbeForTesting = DocumentKind::VbaProject;
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    job.dispatch(db_, context);
    EXPECT_EQ(job.kind(), DocumentKind::WordMacros);
    EXPECT_EQ(context.detected, 1);

    const auto vba = wordVbaDocument(vbaSourceWith(kTestStringVbaSource));
    ScanJob job2;
    ASSERT_EQ(job2.document().openMemory(vba.data(), static_cast<uint32_t>(vba.size())), ENGINE_OK);
    job2.failProbeForTesting = DocumentKind::VbaProject;
    ScanContext context2;
    context2.nameOut = name;
    job2.dispatch(db_, context2);
    EXPECT_EQ(job2.kind(), DocumentKind::None);
    EXPECT_EQ(context2.detected, 0);
}

// Every entry below `storage` of `from`, copied below `parent` (parts keep
// their places relative to each other).
void copyTree(CfbBuilder &into, CfbBuilder::EntryId parent, CompoundFile &from, DirectoryNode *storage) {
    std::vector<DirectoryNode *> children;
    from.listChildren(storage, children);
    for (DirectoryNode *child : children) {
        const std::u16string name(child->nameView());
        // Storages are created first and then filled by recursion, so nesting is kept at any
        // depth. Entries that are neither storage nor stream are not copied.
        if (child->type == EntryType::Storage) {
            copyTree(into, into.addStorage(parent, name), from, child);
        } else if (child->type == EntryType::Stream) {
            std::vector<uint8_t> bytes(child->size);
            // An empty stream has nothing to read but is still added, so its name is present in
            // the copy.
            if (!bytes.empty()) {
                // ASSERT leaves only the current call. After a short read the callers further up
                // the recursion go on with their next entries, and the test is marked as failed.
                ASSERT_EQ(from.readStream(child, 0, child->size, bytes.data()), child->size);
            }
            into.addStream(parent, name, bytes);
        }
    }
}

// One compound file holding each document's tree in a storage of its own.
std::vector<uint8_t> combined(const std::vector<std::vector<uint8_t>> &documents) {
    CfbBuilder b;
    // The documents land in PartA, PartB and so on, in the order given. Streams of the same name
    // in two documents would otherwise meet in one storage. The probes therefore have to find
    // their parts below the root as well.
    char16_t part = u'A';
    for (const std::vector<uint8_t> &d : documents) {
        CompoundFile f;
        EXPECT_EQ(f.openMemory(d.data(), static_cast<uint32_t>(d.size())), ENGINE_OK);
        copyTree(b, b.addStorage(b.root(), std::u16string(u"Part") + part++), f, f.root());
    }
    return b.build();
}

// Walks the registry in the order in which dispatch asks the probes, collecting kinds and groups,
// and then compares both with fixed expectations.
TEST(ProbeRegistry, KindsKeepTheirNumbersAndEveryLiveGroupHasAProbe) {
    std::vector<int32_t> numbers;
    std::set<SignatureGroup> groups;
    for (const Probe *probe : registeredProbes()) {
        numbers.push_back(static_cast<int32_t>(probe->kind()));
        // Also catches two probes with the same kind: the lookup can return only one of them, so
        // the comparison fails for the other.
        EXPECT_EQ(probeOfKind(probe->kind()), probe);
        groups.insert(probe->groups().begin(), probe->groups().end());
    }
    // The numbers stand in registry order and are not sorted: kind 1 is asked first, kind 0
    // second. Swapping two probes fails here just as renumbering a kind does.
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 0, 2, 5, 3, 4}));
    // Kind 0 belongs to a real probe, so None has to be some other value and a zeroed kind does
    // not mean "nothing found".
    EXPECT_EQ(probeOfKind(DocumentKind::None), nullptr);
    // The set merges groups that several probes share. One group fewer than the limit is expected,
    // and the next line names the one left out.
    EXPECT_EQ(groups.size(), limits::kSignatureGroups - 1);
    EXPECT_EQ(groups.count(SignatureGroup::Dormant), 0u);
}

// A document two probes would both claim goes to the one asked first, and
// with that probe failing, to the next. The pairs are neighbours in the
// order, so together they pin all of it; each file holds the later
// probe's part first, so the file's own order decides nothing.
TEST_F(Dispatch, TheFirstProbeInTheRegistryOrderClaimsADocument) {
    struct Part {
        std::vector<uint8_t> document;
        DocumentKind kind;
        uint32_t identifier;  // in the default database
    };
    const Part vba{wordVbaDocument(vbaSourceWith(kTestStringVbaSource)), DocumentKind::VbaProject, 6};
    const Part word6{word6MacroDocument(std::string(kTestStringWordMacro)), DocumentKind::WordMacros, 3};
    const Part book{excel5BookWorkbook(kTestStringBookStream), DocumentKind::Excel95Book, 5};
    const Part sheet{excelMacroSheetWorkbook(kTestStringMacroSheet), DocumentKind::ExcelMacroSheets, 7};
    const Part ppt{powerPointDocument(kTestStringPowerPoint), DocumentKind::PowerPoint, 2};
    const Part text{wordWindowDocument(kTestStringWordText), DocumentKind::WordText, 1};
    const std::pair<const Part *, const Part *> pairs[] = {
        {&vba, &word6}, {&word6, &book}, {&book, &sheet}, {&sheet, &ppt}, {&ppt, &text}};
    // Each pair runs twice on the same bytes. For the first pair the plain run has to give
    // VbaProject with identifier 6; with the VBA probe failing, the same file has to give
    // WordMacros with identifier 3.
    for (const auto &[first, second] : pairs) {
        const std::vector<uint8_t> doc = combined({second->document, first->document});
        for (const bool failFirst : {false, true}) {
            const Part &expected = failFirst ? *second : *first;
            SCOPED_TRACE(testing::Message() << static_cast<int>(first->kind) << " before "
                                            << static_cast<int>(second->kind) << (failFirst ? ", first failing" : ""));
            ScanJob job;
            ASSERT_EQ(job.document().openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
            if (failFirst) job.failProbeForTesting = first->kind;
            ScanContext context;
            char name[64] = {};
            context.nameOut = name;
            // A probe that fails does not make the dispatch fail: ENGINE_OK is expected in both
            // runs.
            EXPECT_EQ(job.dispatch(db_, context), ENGINE_OK);
            EXPECT_EQ(job.kind(), expected.kind);
            EXPECT_EQ(context.virusId, kVirusIdBase + expected.identifier);
        }
    }
}

TEST_F(Dispatch, CleanDocumentIsNeverReopenedForWriting) {
    const fs::path p = dir_ / "clean.doc";
    writeFile(p, wordVbaDocument(kPlainVbaSource));
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ScanResult r{};
    r.requestFlags = REQUEST_CLEAN;
    const std::u16string wide = platform::toUtf16(p);
    ASSERT_EQ(qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0), ENGINE_OK);
    EXPECT_EQ(r.detected, 0);
    // Still read-only: no reopen, so no attribute was cleared.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(Dispatch, ReadOnlyInfectedDocumentLosesItsMacrosAndKeepsItsMode) {
    // Takes one document with a removal step and one without, so the mode is checked both after a
    // real write and after a cleaning that changes nothing.
    for (const bool powerPoint : {false, true}) {
        const fs::path p = dir_ / (powerPoint ? "show.ppt" : "word6.doc");
        const auto doc = powerPoint ? powerPointDocument(kTestStringPowerPoint)
                                    : word6MacroDocument(std::string(kTestStringWordMacro));
        writeFile(p, doc);
        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Read back from the file and not taken from the constant above, because a platform may
        // keep only part of the requested bits; Windows has little more than a read-only
        // attribute.
        const fs::perms readOnly = fs::status(p).permissions();
        ScanResult r{};
        r.requestFlags = REQUEST_CLEAN;
        const std::u16string wide = platform::toUtf16(p);
        ASSERT_EQ(qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0), ENGINE_OK);
        EXPECT_EQ(r.detected, 1);
        EXPECT_EQ(r.cleaned, powerPoint ? 0 : 1);
        // The read-only mode is back after the cleaning; the PowerPoint
        // file has no removal step, so no byte changed.
        EXPECT_EQ(fs::status(p).permissions(), readOnly) << p;
        if (powerPoint) {
            EXPECT_EQ(readFile(p), doc);
        } else {
            EXPECT_NE(readFile(p), doc);
        }
    }
}

// A scan of p with cleaning asked, through the export.
ScanResult scanToClean(const fs::path &p) {
    ScanResult r{};
    r.requestFlags = REQUEST_CLEAN;
    const std::u16string wide = platform::toUtf16(p);
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a function
    // that returns a record.
    EXPECT_EQ(qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0), ENGINE_OK);
    return r;
}

// Reads a little-endian number: the bytes 01 02 00 00 give 0x0201, which is 513. The top byte is
// widened to unsigned before the shift, since a byte of 0x80 or more moved up by 24 would run into
// the sign bit of an int. The caller keeps at + 3 inside the vector.
uint32_t le32At(const std::vector<uint8_t> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// The reverse of le32At: 0x0201 is stored as 01 02 00 00. It overwrites four existing bytes and
// does not grow the vector.
void put32At(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(Dispatch, DocumentsReadPastTheirDamageAreFoundButNeverCleaned) {
    // Each case damages an otherwise valid document by one field or link. The virus has to be
    // found in all of them; the last member says whether the file may still be edited.
    struct Case {
        const char *what;
        void (*damage)(std::vector<uint8_t> &);
        bool cleaned;
    };
    const Case cases[] = {
        // Consistent apart from the value: "no extended table".
        {"first DIFAT sector 0xFFFFFFFF, count 0", [](std::vector<uint8_t> &d) { put32At(d, 0x44, 0xFFFFFFFF); }, true},
        {"MiniFAT count one more than its chain",
         [](std::vector<uint8_t> &d) { put32At(d, 0x40, le32At(d, 0x40) + 1); }, false},
        {"directory chain runs back to its first sector",
         [](std::vector<uint8_t> &d) {
             // The small document's FAT is one sector (DIFAT[0]); its last
             // directory sector links back to the first.
             const std::size_t fat = 512 + 512 * static_cast<std::size_t>(le32At(d, 0x4C));
             // Sector s starts at 512 + 512 * s because the header takes up the first 512 bytes,
             // so a FAT in sector 3 lies at 2048. The entry for sector n is 4 * n bytes further on
             // and holds the number of the sector that follows n. Header offset 0x30 gives the
             // first directory sector.
             const uint32_t first = le32At(d, 0x30);
             uint32_t n = first;
             // Follows the chain until an entry holds a marker and not a sector number, which
             // leaves n at the last directory sector. The guard ends the walk after 100 steps
             // should the chain not end by itself.
             for (int guard = 0; guard < 100 && le32At(d, fat + 4 * n) < 0xFFFFFFFA; ++guard) n = le32At(d, fat + 4 * n);
             // Replaces the end marker with a link to the start: a chain 2, 5, end becomes 2, 5, 2
             // and so on without end. The scan has to stop by itself and still find the virus.
             put32At(d, fat + 4 * n, first);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the damage of one does not carry over into the next.
        std::vector<uint8_t> doc = wordVbaDocument(vbaSourceWith(kTestStringVbaSource), {}, VbaWriter::Office2010);
        c.damage(doc);
        const fs::path p = dir_ / "damaged.doc";
        writeFile(p, doc);
        const ScanResult r = scanToClean(p);
        EXPECT_EQ(r.detected, 1);
        EXPECT_EQ(r.cleaned, c.cleaned ? 1 : 0);
        if (!c.cleaned) {
            EXPECT_EQ(readFile(p), doc) << "a file read past its damage was edited";
        }
    }
}

TEST_F(Dispatch, Version4DocumentsAreScannedButNeverCleaned) {
    // A Word document of 4,096-byte sectors with an infected VBA project.
    const ModuleStream module = buildModuleStream(vbaSourceWith(kTestStringVbaSource));
    // The project is put together by hand, since the document has to be built with the version 4
    // layout set on the builder.
    VbaProjectLayout cache;
    cache.references.push_back(VbaReference{std::string(kStdoleReference)});
    VbaModuleEntry entry;
    entry.name = u"Module1";
    // The project stream tells a reader where in the module's stream the source starts. The offset
    // therefore has to come from the same ModuleStream whose bytes are added below.
    entry.sourceOffset = module.sourceOffset;
    cache.modules.push_back(entry);
    CfbBuilder b;
    b.layout().version4 = true;
    b.addPatternStream(b.root(), u"WordDocument", 9000, 1);
    const auto vba = b.addStorage(b.addStorage(b.root(), u"Macros"), u"VBA");
    // No dir stream is added, so the module is listed by _VBA_PROJECT alone, the reverse of the
    // Office 2010 rows in kViruses.
    b.addStream(vba, u"_VBA_PROJECT", buildVbaProjectStream(cache));
    b.addStream(vba, u"Module1", module.bytes);
    const std::vector<uint8_t> doc = b.build();
    const fs::path p = dir_ / "v4.doc";
    writeFile(p, doc);
    const ScanResult r = scanToClean(p);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(readFile(p), doc);
}

TEST_F(Dispatch, ScanAndCleanCopiesOnlyTheRecordSizeTheCallerGives) {
    // Pairs the size a caller states with the number of bytes that may change. Six bytes are
    // enough for detected, cleaned and virusId, the fields checked below; for 100 and 0 nothing
    // may be copied.
    struct Case {
        uint32_t recordSize;
        std::size_t copied;
    } cases[] = {{6, 6}, {78, 78}, {100, 0}, {0, 0}};
    for (const Case &c : cases) {
        const fs::path p = dir_ / ("v" + std::to_string(c.recordSize) + ".doc");
        writeFile(p, wordVbaDocument(vbaSourceWith(kTestStringVbaSource)));
        ScanResult r;
        // The fill makes untouched bytes recognisable: whatever the call does not copy still holds
        // 0xEE. The size has to be set after it, or it would be overwritten.
        std::memset(&r, 0xEE, sizeof r);
        r.recordSize = c.recordSize;
        // Taken once the size is set, so the comparison below covers that field too.
        ScanResult before = r;
        const std::u16string wide = platform::toUtf16(p);
        // 0 is expected for all four sizes: the size decides what is copied back, not whether the
        // call succeeds.
        ASSERT_EQ(qz110122_0014(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0), 0) << c.recordSize;
        const auto *after = reinterpret_cast<const uint8_t *>(&r);
        const auto *orig = reinterpret_cast<const uint8_t *>(&before);
        if (c.copied >= 6) {
            EXPECT_EQ(r.detected, 1);
            EXPECT_EQ(r.cleaned, 1);
            // Written out as a number and not as kVirusIdBase + 6, so a change of the base, which
            // callers would see, fails here.
            EXPECT_EQ(static_cast<uint32_t>(r.virusId), 0x11000006u);
        }
        // Compares everything from the first byte that must not change. For size 6 that is byte 6
        // onwards, for 100 and 0 the whole record.
        EXPECT_EQ(std::memcmp(after + c.copied, orig + c.copied, sizeof r - c.copied), 0) << c.recordSize;
        if (c.copied == 0) {
            EXPECT_EQ(std::memcmp(after, orig, sizeof r), 0);
        }
    }
}

}  // namespace

namespace {

TEST_F(Dispatch, WalkersDoNotFollowANameThatBecameALink) {
    if (!platform::kOpensWithoutFollowingLinks) GTEST_SKIP() << "no symbolic links to refuse on this platform";
    // An infected document outside the walked folder, and a name inside it
    // that is (or has become) a link to it.
    const fs::path outside = dir_ / "outside.doc";
    const auto doc = wordVbaDocument(vbaSourceWith(kTestStringVbaSource));
    writeFile(outside, doc);
    const fs::path link = dir_ / "listed.doc";
    fs::create_symlink(outside, link);
    varnoq::Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);

    ScanResult r{};
    r.requestFlags = REQUEST_CLEAN;
    ASSERT_EQ(engine.scanFile(link, r, 0), ENGINE_OK);
    EXPECT_EQ(r.detected, 1) << "by default a named link is followed, as by any reader";
    // The scan through the link had cleaning requested and may have changed the target, so the
    // infected bytes are put back. Without this the last comparison could fail for a change that
    // the first scan made.
    writeFile(outside, doc);

    engine.setFollowLinks(false);
    // Cleared so that the finding of the first scan cannot stand in for a result of the second.
    r = ScanResult{};
    r.requestFlags = REQUEST_CLEAN;
    // A refused link is not an error for the caller: the scan returns ENGINE_OK with nothing
    // detected.
    ASSERT_EQ(engine.scanFile(link, r, 0), ENGINE_OK);
    EXPECT_EQ(r.detected, 0);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(readFile(outside), doc) << "the file behind the link was changed";
}

}  // namespace
