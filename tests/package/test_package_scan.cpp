// Packages end to end through the exports and the C++ API: the test
// viruses in package form are found with their member and stream, cleaned
// by rebuilding the package beside the original, and what cannot be
// cleaned is left byte for byte.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "engine/limits.h"
#include "engine/package_scan.h"
#include "package/package_reader.h"
#include "tests/support/default_engine.h"
#include "testing/cfb_builder.h"
#include "testing/package_builder.h"
#include "testing/package_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"
#include "testing/test_documents.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {


// Each member's name with its stored (compressed) bytes, read with libzip.
struct StoredMember {
    std::vector<uint8_t> raw;
    uint32_t crc = 0;
};
std::map<std::string, StoredMember> storedMembers(const std::vector<uint8_t> &zipBytes) {
    std::map<std::string, StoredMember> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so zipBytes stays owned by the caller and has to
    // outlive the archive.
    zip_source_t *source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
    // ZIP_CHECKCONS adds consistency checks on the archive's headers, so a rebuilt package must
    // hold together as a ZIP, not merely open.
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and zip_discard releases it.
        zip_source_free(source);
        ADD_FAILURE() << "not a valid ZIP";
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        StoredMember m;
        m.crc = st.crc;
        m.raw.resize(static_cast<std::size_t>(st.comp_size));
        // ZIP_FL_COMPRESSED hands out the data as stored, without inflating it, which is why the
        // buffer has the compressed size.
        zip_file_t *f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
        if (f != nullptr) {
            zip_fread(f, m.raw.data(), m.raw.size());
            zip_fclose(f);
        }
        out[st.name] = std::move(m);
    }
    zip_discard(archive);
    return out;
}

// Reads one member inflated, up to 1 MiB. A package that does not open, an absent name and a
// failed read all give the empty string.
std::string memberText(const std::vector<uint8_t> &zipBytes, const std::string &name) {
    package::Package pkg;
    if (pkg.open(zipBytes.data(), zipBytes.size()) != package::OpenStatus::Ok) return {};
    const package::Member *m = pkg.find(name);
    std::vector<uint8_t> bytes;
    if (m == nullptr || pkg.read(*m, bytes, 1u << 20) != package::ReadStatus::Ok) return {};
    return std::string(bytes.begin(), bytes.end());
}

struct PackageVirus {
    const char *label;
    // Kept as a function, so a document is built when a test asks for it and each test gets its
    // own copy.
    std::function<std::vector<uint8_t>()> build;
    uint32_t identifier;   // in the default database
    // For an embedded package this is the path through the containers joined by "!": the member of
    // the outer package, then that of the inner one.
    const char *member;    // ScanFileInfo::member
    const char *stream;    // ScanFileInfo::stream
    bool cleanable;
    // Empty where the document is not cleaned, and also for the embeddings, where what goes is
    // inside the embedded document.
    std::vector<std::string> removed;  // members gone after cleaning
};

// Identifier 6 goes with the rows built from the VBA string and 7 with those built from the macro
// sheet string. A removed part takes its dependents along: for docm the project's relationships,
// its vbaData and its signature, for xlsm-macro-sheet the calculation chain.
const PackageVirus kPackageViruses[] = {
    {"docm", [] { return docmDocument(vbaSourceWith(kTestStringVbaSource), PackageOptions{false, true}); }, 6,
     "word/vbaProject.bin", "VBA/Module1", true,
     {"word/vbaProject.bin", "word/_rels/vbaProject.bin.rels", "word/vbaData.xml", "word/vbaProjectSignature.bin"}},
    {"xlsm-vba", [] { return xlsmWorkbook(vbaSourceWith(kTestStringVbaSource), "=HALT()"); }, 6, "xl/vbaProject.bin",
     "VBA/Module1", true, {"xl/vbaProject.bin"}},
    {"xlsm-macro-sheet", [] { return xlsmWorkbook("", std::string("=ALERT(\"") + std::string(kTestStringMacroSheet) + "\")"); },
     7, "xl/macrosheets/sheet1.xml", "", true, {"xl/macrosheets/sheet1.xml", "xl/calcChain.xml"}},
    {"xlsm-strict", [] { return xlsmWorkbook("", std::string(kTestStringMacroSheet), PackageOptions{true, false}); }, 7,
     "xl/macrosheets/sheet1.xml", "", true, {"xl/macrosheets/sheet1.xml"}},
    {"pptm", [] { return pptmPresentation(vbaSourceWith(kTestStringVbaSource)); }, 6, "ppt/vbaProject.bin", "VBA/Module1",
     true, {"ppt/vbaProject.bin"}},
    {"xlsb", [] { return xlsbWorkbook(kTestStringMacroSheet); }, 7, "xl/macrosheets/sheet1.bin", "", false, {}},
    {"docx-embedding-doc", [] { return docxEmbedding(wordVbaDocument(vbaSourceWith(kTestStringVbaSource))); }, 6,
     "word/embeddings/oleObject1.bin", "Macros/VBA/Module1", true, {}},
    {"docx-embedding-docm",
     [] { return docxEmbedding(docmDocument(vbaSourceWith(kTestStringVbaSource)), "Microsoft_Word_Document.docm"); }, 6,
     "word/embeddings/Microsoft_Word_Document.docm!word/vbaProject.bin", "VBA/Module1", true, {}},
};

std::string expectedName(uint32_t identifier) {
    for (const TestSignature &s : kDefaultSignatures)
        if (s.identifier == identifier) return std::string(s.name);
    return "?";
}

// temp_ is an ordinary member and GoogleTest makes a new fixture object per test, so each test
// starts with its own folder. The tests that count folder entries rely on that.
class PackageTest : public DefaultEngineSuite<> {
protected:
    static int32_t scan(const fs::path &p, ScanResult &r, bool clean, ScanFileInfo &info) {
        // Clears what an earlier scan left in the record, since tests reuse it. The size and the
        // flags must be set after this, or they would be wiped.
        std::memset(&r, 0, sizeof r);
        r.recordSize = sizeof r;
        r.requestFlags = clean ? REQUEST_CLEAN : 0;
        return engine_->scanFile(p, r, 0, info);
    }
    TempFolder temp_;
};

class PackageViruses : public PackageTest, public ::testing::WithParamInterface<PackageVirus> {};

TEST_P(PackageViruses, FoundWithMemberAndStreamThroughFileMemoryAndExports) {
    const PackageVirus &v = GetParam();
    const std::vector<uint8_t> doc = v.build();
    const fs::path p = temp_ / (std::string("doc-") + v.label);
    writeFile(p, doc);
    ScanResult r;
    ScanFileInfo info;
    ASSERT_EQ(scan(p, r, false, info), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(static_cast<uint32_t>(r.virusId), varnoq::kVirusIdBase + v.identifier);
    EXPECT_EQ(std::string(r.virusName), expectedName(v.identifier));
    EXPECT_TRUE(info.package);
    EXPECT_EQ(info.member, v.member);
    EXPECT_EQ(info.stream, v.stream);
    EXPECT_EQ(readFile(p), doc);

    // The same bytes from memory through the export: found, never cleaned.
    std::memset(&r, 0, sizeof r);
    // Cleaning is asked for on purpose: a memory scan must report the finding and still leave
    // cleaned at 0.
    r.requestFlags = REQUEST_CLEAN;
    ASSERT_EQ(engine_->scanMemory(doc.data(), static_cast<uint32_t>(doc.size()), r, 0), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(static_cast<uint32_t>(r.virusId), varnoq::kVirusIdBase + v.identifier);
}

TEST_P(PackageViruses, CleaningRebuildsThePackageOrLeavesItByteForByte) {
    const PackageVirus &v = GetParam();
    const std::vector<uint8_t> doc = v.build();
    const fs::path p = temp_ / (std::string("doc-") + v.label);
    writeFile(p, doc);
    // Sets a mode (0640) that differs from the usual default of a new file. Cleaning replaces the
    // document with a rebuilt one, so the mode has to be carried over. Reading it back gives what
    // the system actually kept.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::perms mode = fs::status(p).permissions();  // as far as the OS keeps them
    ScanResult r;
    ScanFileInfo info;
    ASSERT_EQ(scan(p, r, true, info), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, v.cleanable ? 1 : 0) << info.notCleaned;
    // Nothing is left beside the document.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
    const std::vector<uint8_t> after = readFile(p);
    if (!v.cleanable) {
        EXPECT_EQ(after, doc);
        EXPECT_FALSE(info.notCleaned.empty());
        return;
    }
    EXPECT_EQ(fs::status(p).permissions(), mode);
    ASSERT_EQ(scan(p, r, false, info), ENGINE_OK);
    EXPECT_EQ(r.detected, 0) << "still infected: " << info.member;
    EXPECT_TRUE(info.package);

    const auto before = storedMembers(doc);
    const auto cleaned = storedMembers(after);
    for (const std::string &gone : v.removed) {
        EXPECT_EQ(cleaned.count(gone), 0u) << gone;
        // An override names its part with a leading slash and ends at the quote. The quote in the
        // search keeps a longer name with the same start from matching.
        EXPECT_EQ(memberText(after, "[Content_Types].xml").find("/" + gone + "\""), std::string::npos) << gone;
    }
    // Every member left either is one the cleaner had to change or carries
    // its stored bytes unchanged (not inflated and deflated again).
    for (const auto &[name, m] : cleaned) {
        // The cleaner may drop members but not add any. Stopping here also keeps before.at below
        // from throwing.
        ASSERT_EQ(before.count(name), 1u) << "new member " << name;
        // Relationships, content types and the workbook lose their references to removed parts,
        // and an embedding may be rebuilt as a whole, so their bytes may differ.
        const bool edited = name.ends_with(".rels") || name == "[Content_Types].xml" || name == "xl/workbook.xml" ||
                            name.starts_with("word/embeddings/");
        if (!edited) {
            EXPECT_EQ(m.raw, before.at(name).raw) << name;
        }
    }
    // No relationship names a part that is gone.
    package::Package pkg;
    ASSERT_EQ(pkg.open(after.data(), after.size()), package::OpenStatus::Ok);
    for (const package::Member &m : pkg.members()) {
        if (!m.name.ends_with(".rels")) continue;
        const std::string source = m.name == "_rels/.rels" ? "" : [&] {
            std::string s = m.name;
            // Turns the name of a relationships part back into its source:
            // "word/_rels/document.xml.rels" loses the 5 characters of ".rels", then the 6 of
            // "_rels/", leaving "word/document.xml".
            s.erase(s.size() - 5);
            const auto at = s.find("_rels/");
            return s.erase(at, 6);
        }();
        for (const package::Relationship &rel : pkg.relationships(source))
            EXPECT_NE(pkg.find(rel.target), nullptr) << m.name << " names missing " << rel.target;
    }
    // The main part keeps its (macro-enabled) content type.
    package::Package original;
    ASSERT_EQ(original.open(doc.data(), doc.size()), package::OpenStatus::Ok);
    EXPECT_EQ(pkg.contentType(pkg.mainPart()), original.contentType(original.mainPart()));
}

INSTANTIATE_TEST_SUITE_P(TestViruses, PackageViruses, ::testing::ValuesIn(kPackageViruses),
                         [](const auto &testParam) {
                             // GoogleTest wants letters, digits and underscores in these names, so
                             // xlsm-macro-sheet becomes xlsm_macro_sheet. The labels must also be
                             // distinct.
                             std::string n = testParam.param.label;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST_F(PackageTest, CleanPackagesAndPlainZipsPassWithoutFindings) {
    const std::vector<uint8_t> clean[] = {docmDocument(kPlainVbaSource), xlsmWorkbook(kPlainVbaSource, "=HALT()"),
                                          docxEmbedding(wordVbaDocument(kPlainVbaSource))};
    for (const auto &doc : clean) {
        const fs::path p = temp_ / "clean";
        writeFile(p, doc);
        ScanResult r;
        ScanFileInfo info;
        ASSERT_EQ(scan(p, r, true, info), ENGINE_OK);
        EXPECT_EQ(r.detected, 0);
        EXPECT_TRUE(info.package);
        EXPECT_EQ(readFile(p), doc);
    }
    PackageBuilder zip;
    // The text holds the test string itself, but a ZIP without content types is no package, so it
    // gives no finding.
    zip.add("readme.txt", std::string(kTestStringVbaSource));
    const fs::path p = temp_ / "plain.zip";
    writeFile(p, zip.build());
    ScanResult r;
    ScanFileInfo info;
    ASSERT_EQ(scan(p, r, false, info), ENGINE_OK);
    EXPECT_EQ(r.detected, 0);
    EXPECT_FALSE(info.package);
}

TEST_F(PackageTest, MacroSheetRemovalRenumbersWhatCountsSheets) {
    const fs::path p = temp_ / "book.xlsm";
    writeFile(p, xlsmWorkbook("", std::string(kTestStringMacroSheet)));
    ScanResult r;
    ScanFileInfo info;
    ASSERT_EQ(scan(p, r, true, info), ENGINE_OK);
    ASSERT_EQ(r.cleaned, 1) << info.notCleaned;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(memberText(readFile(p), "xl/workbook.xml").c_str()));
    const pugi::xml_node wb = doc.document_element();
    std::vector<std::string> sheets;
    for (const pugi::xml_node s : wb.child("sheets").children("sheet")) sheets.push_back(s.attribute("name").value());
    EXPECT_EQ(sheets, (std::vector<std::string>{"Sheet1", "Sheet2"}));
    std::map<std::string, std::string> names;  // name -> localSheetId
    // localSheetId counts sheets from 0, so a name local to sheet 2 becomes local to sheet 1 once
    // sheet 1 is removed. A name without the attribute would be listed with an empty value, so the
    // map comparison covers global names too.
    for (const pugi::xml_node n : wb.child("definedNames").children("definedName"))
        names[n.attribute("name").value()] = n.attribute("localSheetId").value();
    // Auto_Open referred to the macro sheet, Local2 was local to it.
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"Local1", "0"}, {"Local3", "1"}}));
    const pugi::xml_node view = wb.child("bookViews").child("workbookView");
    // Both values are indexes from 0 into the sheet list and have to shift when a sheet before
    // them goes. Here 1 means Sheet2, the last one left.
    EXPECT_STREQ(view.attribute("activeTab").value(), "1");
    EXPECT_STREQ(view.attribute("firstSheet").value(), "1");
    EXPECT_EQ(memberText(readFile(p), "xl/_rels/workbook.xml.rels").find("macrosheets"), std::string::npos);
}

TEST_F(PackageTest, NestingDeeperThanThreeContainersIsNotScannedAndIsReported) {
    // docm inside docx inside docx: three containers, found. One more
    // level: not scanned, and the scan says a limit cut it short.
    std::vector<uint8_t> doc = docmDocument(vbaSourceWith(kTestStringVbaSource));
    // The wrap comes before the scan, so depth is the number of containers in doc: the first pass
    // has 2, the last kMaxContainerDepth + 1.
    for (uint32_t depth = 2; depth <= limits::kMaxContainerDepth + 1; ++depth) {
        doc = docxEmbedding(doc, "inner.docm");
        const fs::path p = temp_ / "nested";
        writeFile(p, doc);
        ScanResult r;
        ScanFileInfo info;
        const int32_t status = scan(p, r, false, info);
        if (depth <= limits::kMaxContainerDepth) {
            EXPECT_EQ(status, ENGINE_OK);
            EXPECT_EQ(r.detected, 1) << depth;
        } else {
            // An error status, not ENGINE_OK with detected 0, keeps the caller from taking an
            // unscanned document for one without findings.
            EXPECT_EQ(status, ENGINE_E_FAILED);
            EXPECT_EQ(r.detected, 0);
            EXPECT_TRUE(info.limitReached);
        }
    }
}

TEST_F(PackageTest, AZipBombIsReportedNotPassed) {
    PackageBuilder p;
    p.add("[Content_Types].xml", contentTypesXml({{"bin", "application/vnd.openxmlformats-officedocument.oleObject"}}, {}));
    std::vector<uint8_t> bomb(200u << 20, 0);
    bomb[0] = 0xD0;  // sniffed as a compound file, so it is inflated whole
    bomb[1] = 0xCF;
    bomb[2] = 0x11;
    bomb[3] = 0xE0;
    bomb[4] = 0xA1;
    bomb[5] = 0xB1;
    bomb[6] = 0x1A;
    bomb[7] = 0xE1;
    p.add("word/embeddings/oleObject1.bin", bomb);
    const fs::path path = temp_ / "bomb.docx";
    writeFile(path, p.build());
    ScanResult r;
    ScanFileInfo info;
    // The inflation limit stops the member before it is whole, so the scan has no verdict on it
    // and must fail with the limit flag set.
    EXPECT_EQ(scan(path, r, false, info), ENGINE_E_FAILED);
    EXPECT_TRUE(info.limitReached);
}

TEST_F(PackageTest, APackageTooLargeToReadIsReportedAnyOtherLargeZipIsNoDocument) {
    // Sparse files: a ZIP header, then nothing up to past the size limit,
    // then (or not) the name a package's central directory holds.
    for (const bool package : {true, false}) {
        const fs::path p = temp_ / "large.zip";
        {
            // The inner block closes the stream, so the data is written out before the scan opens
            // the file.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write("PK\x03\x04", 4);
            // Seeking past the end leaves a gap that reads as zeros and takes little disk space
            // where the file system supports it. The extra 4096 puts the tail beyond the limit.
            out.seekp(static_cast<std::streamoff>(limits::kMaxPackageBytes) + 4096);
            // The two files differ in this tail alone, so it decides between a failed scan and one
            // that passes the file as no document.
            const std::string tail = package ? "[Content_Types].xml" : "readme.txt";
            out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        }
        ScanResult r;
        ScanFileInfo info;
        EXPECT_EQ(scan(p, r, false, info), package ? ENGINE_E_FAILED : ENGINE_OK);
        EXPECT_EQ(info.limitReached, package);
        fs::remove(p);
    }
}

TEST_F(PackageTest, AFolderThatRefusesNewFilesLeavesTheOriginal) {
    const fs::path folder = temp_ / "locked";
    fs::create_directory(folder);
    const fs::path p = folder / "doc.docm";
    const std::vector<uint8_t> doc = docmDocument(vbaSourceWith(kTestStringVbaSource));
    writeFile(p, doc);
    // Kept so that the folder can be unlocked again, both for the last scan and for the removal of
    // the temporary folder.
    const fs::perms open = fs::status(folder).permissions();
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    {
        // Some users (root, Windows' owners) create files in any folder.
        std::ofstream probe(folder / "probe");
        if (probe) {
            probe.close();
            fs::remove(folder / "probe");
            fs::permissions(folder, open);
            GTEST_SKIP() << "this user creates files in a folder without write permission";
        }
    }
    ScanResult r;
    ScanFileInfo info;
    // A failed cleaning is not a failed scan: the status is ENGINE_OK and the outcome shows in
    // cleaned and notCleaned.
    ASSERT_EQ(scan(p, r, true, info), ENGINE_OK);
    fs::permissions(folder, open);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_FALSE(info.notCleaned.empty());
    EXPECT_EQ(readFile(p), doc);
    EXPECT_EQ(engine_->scanAndClean(p, nullptr, 0), ENGINE_OK);  // and now it can
}

// The central directory entry (APPNOTE 4.3.12) of a member, or npos.
std::size_t centralEntryOf(const std::vector<uint8_t> &zip, const std::string &name) {
    // 46 is the size of the fixed part of a central directory entry, after which the name follows.
    // The loop bound keeps signature and name within the data.
    for (std::size_t at = 0; at + 46 + name.size() <= zip.size(); ++at)
        if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 1 && zip[at + 3] == 2 &&
            std::equal(name.begin(), name.end(), zip.begin() + static_cast<std::ptrdiff_t>(at + 46)))
            return at;
    return std::string::npos;
}

TEST_F(PackageTest, AFailedRebuildLeavesTheOriginal) {
    // Damage the scan does not see (it never reads these XML members), but
    // the rebuild, which copies every member as stored, does.
    struct Damage {
        const char *label;
        void (*apply)(std::vector<uint8_t> &zip, std::size_t entry);
    };
    const Damage damages[] = {
        // More stored bytes than the file holds (compressed size, 4.4.8).
        {"stored size past the end", [](std::vector<uint8_t> &zip, std::size_t entry) {
             // The field is little endian at offset 20, so FF FF 0F in its low three bytes make a
             // size of at least 0x0FFFFF, or 1048575 bytes.
             zip[entry + 20] = 0xFF;
             zip[entry + 21] = 0xFF;
             zip[entry + 22] = 0x0F;
         }},
        // Stored data that does not start where the entry says (local
        // header offset, 4.4.16), so the copy reads garbage.
        {"local header elsewhere", [](std::vector<uint8_t> &zip, std::size_t entry) {
             // Adds 7 to the low byte alone. The cast wraps, so 0xFC becomes 0x03, but the offset
             // changes in each case.
             zip[entry + 42] = static_cast<uint8_t>(zip[entry + 42] + 7);
         }},
    };
    for (const Damage &d : damages) {
        // The test string is in the VBA project and the damage in a worksheet, so detection works
        // and the rebuild is what fails.
        std::vector<uint8_t> doc = xlsmWorkbook(vbaSourceWith(kTestStringVbaSource), "=HALT()");
        const std::size_t entry = centralEntryOf(doc, "xl/worksheets/sheet1.xml");
        ASSERT_NE(entry, std::string::npos);
        d.apply(doc, entry);
        const fs::path p = temp_ / "damaged.xlsm";
        writeFile(p, doc);
        ScanResult r;
        ScanFileInfo info;
        ASSERT_EQ(scan(p, r, true, info), ENGINE_OK) << d.label;
        EXPECT_EQ(r.detected, 1) << d.label;
        EXPECT_EQ(r.cleaned, 0) << d.label;
        EXPECT_FALSE(info.notCleaned.empty()) << d.label;
        EXPECT_EQ(readFile(p), doc) << d.label;
        EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1) << d.label;
        fs::remove(p);
    }
}

TEST_F(PackageTest, CleaningFollowsTheFindingsContainerChain) {
    // The rebuilt outer package holds a rebuilt inner one: both are valid
    // packages and the inner no longer holds a project.
    const std::vector<uint8_t> inner = docmDocument(vbaSourceWith(kTestStringVbaSource));
    const std::vector<uint8_t> outer = docxEmbedding(inner, "inner.docm");
    // This local hides the fixture's scan helper: the test runs the package scan directly in order
    // to see the finding's container chain.
    PackageScan scan;
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    ASSERT_EQ(scan.run(engine_->database(), outer.data(), outer.size(), context), 1);
    // The chain lists the embedded packages to go through, not the member with the finding: one
    // level down gives one name.
    EXPECT_EQ(scan.finding.containers, (std::vector<std::string>{"word/embeddings/inner.docm"}));
    // Takes bytes and returns bytes. The inner package has to be rebuilt first, because the new
    // outer one holds the result.
    const PackageCleaning cleaning = cleanPackageFinding(outer.data(), outer.size(), scan.finding);
    ASSERT_TRUE(cleaning.ok) << cleaning.reason;
    package::Package pkg;
    ASSERT_EQ(pkg.open(cleaning.bytes.data(), cleaning.bytes.size()), package::OpenStatus::Ok);
    std::vector<uint8_t> embedded;
    ASSERT_EQ(pkg.read(*pkg.find("word/embeddings/inner.docm"), embedded, 1u << 20), package::ReadStatus::Ok);
    package::Package innerPkg;
    ASSERT_EQ(innerPkg.open(embedded.data(), embedded.size()), package::OpenStatus::Ok);
    EXPECT_EQ(innerPkg.find("word/vbaProject.bin"), nullptr);
    // The document part must still be there: cleaning takes out the project, not the content.
    EXPECT_NE(innerPkg.find("word/document.xml"), nullptr);
}

}  // namespace
