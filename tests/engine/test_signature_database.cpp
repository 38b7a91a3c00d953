// The signature database: the loader's failure table over generated files
// (and the same images from memory), folder forms, name composition and
// record identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/byte_buffer.h"
#include "engine/signatures/record_cipher.h"
#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_format.h"
#include "testing/cfb_builder.h"
#include "platform/platform.h"
#include "testing/signature_writer.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using varnoq::SignatureDatabase;
using varnoq::SignatureGroup;
using varnoq::test::SignatureDatabaseWriter;
using Bytes = std::vector<uint8_t>;

namespace {

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest makes a new fixture object for each test, so every test starts with its own
        // folder and cannot see files of another.
        dir_ = temp_.path();
    }
    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
};

// Two records: a VBA source entry and a Word macro entry.
SignatureDatabaseWriter twoRecords() {
    // Later tests rely on these two entries: a count of 2, one entry in VbaModuleSource, and the
    // composed name "Virus.MSWord.Beta". Change them together.
    SignatureDatabaseWriter w;
    w.addPattern(SignatureGroup::VbaModuleSource, "Alpha", "ALPHA-PATTERN");
    w.addPattern(SignatureGroup::WordMacro, "Beta", "BETA-PATTERN");
    return w;
}

// Takes the image by value, so the caller's good image stays intact for the other rows. The whole
// byte is replaced, high bits included.
Bytes withKind(Bytes image, uint8_t kind) {
    image[varnoq::sigfile::kHeaderKindOffset] = kind;
    return image;
}

// Meant for shortening: an n above the size would pad the image with zeros instead.
Bytes cut(Bytes image, std::size_t n) {
    image.resize(n);
    return image;
}

// A signature file whose body ends in extra bytes, scrambled over its whole
// length as a writer would do it.
Bytes withTrailingBytes(Bytes image, std::size_t extra) {
    // 48 is the length of the header, which is not scrambled; the body runs from there to the end
    // of the image.
    uint8_t *body = image.data() + 48;
    varnoq::unscrambleSignatureBody(body, image.size() - 48);
    image.insert(image.end(), extra, 0x77);
    // The address is worked out again because the insert may have moved the buffer, which leaves
    // body dangling. The header keeps its old check value, and the table still expects the image
    // to load with its 2 records.
    varnoq::scrambleSignatureBody(image.data() + 48, image.size() - 48);
    return image;
}

// One row of the table: the two files and what a load of them must give. An empty optional means
// no file at all, while an empty Bytes is a file of zero length; the first is no error, the second
// is a bad header.
struct LoadCase {
    const char *what;
    std::optional<Bytes> index;       // nullopt: the file is missing
    std::optional<Bytes> signatures;
    // What loadDatabase and loadImages return; loadFiles reports the same row in its folded form.
    int32_t status;
    // Cannot be derived from the status: a missing file gives ENGINE_OK but nothing loaded, and a
    // pair without whole records gives ENGINE_OK, loaded, with 0 records.
    bool loaded;
    uint32_t records;
};

std::vector<LoadCase> failureTable() {
    const auto good = twoRecords().images();
    // Both sets are valid in themselves. Only pairing the index of one with the signatures of the
    // other makes the record counts disagree.
    SignatureDatabaseWriter ten, nine;
    for (int i = 0; i < 10; ++i) ten.addPattern(SignatureGroup::VbaModuleSource, "N" + std::to_string(i), "PATTERN");
    for (int i = 0; i < 9; ++i) nine.addPattern(SignatureGroup::VbaModuleSource, "N" + std::to_string(i), "PATTERN");
    const auto headerOnly = varnoq::sigfile::headerOnlyImages();
    Bytes indexNoRecord = headerOnly.index, sigNoRecord = headerOnly.signatures;
    // An index record takes 32 bytes and a signature record 56, so 31 and 55 bytes after the
    // header are each one byte short of a record.
    indexNoRecord.resize(48 + 31, 0x11);
    sigNoRecord.resize(48 + 55, 0x22);
    Bytes indexTrailing = good.index;
    // Appended without further care: 5 bytes are no whole index record, whatever they contain, so
    // they must not change the count of 2.
    indexTrailing.insert(indexTrailing.end(), 5, 0x33);

    // Length decides first: below 48 bytes is a bad header, exactly 48 is a header without a body
    // and gives a different error. The kind is taken from the low bits, 1 for an index and 3 for
    // signatures, so 0x21 and 0x13 still pass. Rows with two faults pin the order of the checks:
    // an index cut to 10 bytes would give ENGINE_E_DB_HEADER alone, but the wrong kind of the
    // signature file is met first.
    return {
        {"both files good", good.index, good.signatures, ENGINE_OK, true, 2},
        {"signature file missing", good.index, std::nullopt, ENGINE_OK, false, 0},
        {"index file missing", std::nullopt, good.signatures, ENGINE_OK, false, 0},
        {"signature file of 3 bytes", good.index, cut(good.signatures, 3), ENGINE_E_DB_HEADER, false, 0},
        {"signature file of 47 bytes", good.index, cut(good.signatures, 47), ENGINE_E_DB_HEADER, false, 0},
        {"empty index file", Bytes{}, good.signatures, ENGINE_E_DB_HEADER, false, 0},
        {"index file of 47 bytes", cut(good.index, 47), good.signatures, ENGINE_E_DB_HEADER, false, 0},
        {"signature file of exactly 48 bytes", good.index, headerOnly.signatures, ENGINE_E_FAILED, false, 0},
        {"index file of exactly 48 bytes", headerOnly.index, good.signatures, ENGINE_E_FAILED, false, 0},
        {"signature file of kind 1", good.index, withKind(good.signatures, 1), ENGINE_E_EXCEPTION, false, 0},
        {"index file of kind 3", withKind(good.index, 3), good.signatures, ENGINE_E_EXCEPTION, false, 0},
        {"high bits of the kind byte ignored", withKind(good.index, 0x21), withKind(good.signatures, 0x13), ENGINE_OK,
         true, 2},
        {"10 index records, 9 signature records", ten.images().index, nine.images().signatures, ENGINE_E_EXCEPTION,
         false, 0},
        {"no whole record in either file", indexNoRecord, sigNoRecord, ENGINE_OK, true, 0},
        {"bytes after the last whole record", indexTrailing, withTrailingBytes(good.signatures, 5), ENGINE_OK, true,
         2},
        // The signature file is checked whole before the index file is read.
        {"wrong signature kind before short index", cut(good.index, 10), withKind(good.signatures, 2),
         ENGINE_E_EXCEPTION, false, 0},
        {"short signature file before wrong index kind", withKind(good.index, 2), cut(good.signatures, 20),
         ENGINE_E_DB_HEADER, false, 0},
        {"header-only index after a good signature file", headerOnly.index, withKind(good.signatures, 0x23),
         ENGINE_E_FAILED, false, 0},
    };
}

class LoaderFailureTable : public TempFolder {};

// Runs every row through the three ways to load, each with a fresh database, so that file and
// memory loads cannot drift apart.
TEST_F(LoaderFailureTable, FilesAndImagesGiveTheTableResults) {
    int n = 0;
    for (const LoadCase &c : failureTable()) {
        SCOPED_TRACE(c.what);
        // Each case has its own file names. With shared names, a row with a missing file would
        // find the one left by the row before.
        const fs::path index = dir_ / ("case" + std::to_string(n) + ".qzi");
        const fs::path signatures = dir_ / ("case" + std::to_string(n) + ".qzr");
        ++n;
        if (c.index) varnoq::test::writeFileBytes(index, *c.index);
        if (c.signatures) varnoq::test::writeFileBytes(signatures, *c.signatures);

        SignatureDatabase db;
        EXPECT_EQ(db.loadDatabase(index, signatures), c.status);
        EXPECT_EQ(db.isLoaded(), c.loaded);
        EXPECT_EQ(db.entryCounter(), c.records);
        std::size_t stored = 0;
        // The counter also counts records that no group stores. The two numbers agree here because
        // every record in the table belongs to a real group.
        for (std::size_t g = 0; g < varnoq::limits::kSignatureGroups; ++g) stored += db.group(g).size();
        EXPECT_EQ(stored, c.records);

        // loadFiles folds every failure into ENGINE_E_LOAD.
        SignatureDatabase viaFiles;
        // Only errors are folded. A missing file is ENGINE_OK in loadDatabase and stays ENGINE_OK
        // here.
        EXPECT_EQ(viaFiles.loadFiles(&index, &signatures), c.status == ENGINE_OK ? ENGINE_OK : ENGINE_E_LOAD);
        EXPECT_EQ(viaFiles.isLoaded(), c.loaded);

        // A missing file has no counterpart in memory, so those rows are tested through files
        // only.
        if (c.index && c.signatures) {
            SignatureDatabase fromMemory;
            EXPECT_EQ(fromMemory.loadImages(c.index->data(), c.index->size(), c.signatures->data(),
                                            c.signatures->size()),
                      c.status);
            EXPECT_EQ(fromMemory.isLoaded(), c.loaded);
            EXPECT_EQ(fromMemory.entryCounter(), c.records);
        }
    }
}

// Writers put a CRC-32 of each body into header bytes 4-7: any bit flipped
// in a body, or in the check itself, refuses the database as a damaged body
// would; a file without a check (0, as older writers left it) loads as it
// always did.
TEST(BodyCheck, EveryFlippedBitOfABodyRefusesTheDatabase) {
    // A check of 0 means "not checked", and then the flips below would go unnoticed. So the test
    // first makes sure that the writer filled in both checks.
    const auto good = twoRecords().images();
    for (const Bytes *image : {&good.index, &good.signatures})
        ASSERT_NE(varnoq::le32(image->data() + varnoq::sigfile::kHeaderBodyCheckOffset), 0u);
    // Calls the reader below the database, with new output bodies each time, so no earlier attempt
    // can influence the next.
    auto load = [](const Bytes &index, const Bytes &signatures) {
        varnoq::sigfile::ClearBodies bodies;
        bool opened = false;
        return varnoq::sigfile::readImages(index.data(), index.size(), signatures.data(), signatures.size(),
                                           varnoq::sigfile::Keys{}, bodies, opened);
    };
    ASSERT_EQ(load(good.index, good.signatures), ENGINE_OK);
    for (const bool inIndex : {true, false}) {
        const Bytes &image = inIndex ? good.index : good.signatures;
        // Starts at the check itself and goes on to the last body byte. CRC-32 detects every
        // single-bit error, so no position in the body may be let through.
        for (std::size_t at = 4; at < image.size(); ++at) {
            if (at >= 8 && at < 48) continue;  // uninterpreted header bytes
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy for each flip: exactly one bit differs from the good image, and the
                // other file stays good.
                Bytes damaged = image;
                damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << bit));
                const int32_t status = inIndex ? load(damaged, good.signatures) : load(good.index, damaged);
                // ASSERT rather than EXPECT, so that a broken check ends the test at the first bit
                // instead of reporting thousands.
                ASSERT_EQ(status, ENGINE_E_EXCEPTION) << (inIndex ? "index" : "signatures") << " byte " << at
                                                      << " bit " << bit;
            }
        }
    }

    Bytes older = good.signatures;
    std::memset(older.data() + varnoq::sigfile::kHeaderBodyCheckOffset, 0, 4);
    // Byte 60 is byte 12 of the body. With a check in the header this flip would be refused, as
    // the loop above shows.
    older[60] ^= 0x01;
    EXPECT_EQ(load(good.index, older), ENGINE_OK) << "a file without a check is not checked";
}

TEST_F(LoaderFailureTable, OversizedBodyIsRefusedBeforeItIsRead) {
    const auto good = twoRecords().images();
    const fs::path index = dir_ / "i.qzi", signatures = dir_ / "s.qzr";
    varnoq::test::writeFileBytes(index, good.index);
    varnoq::test::writeFileBytes(signatures, good.signatures);
    // Sparse: the size says more than the limit, nothing is allocated.
    fs::resize_file(signatures, 48 + std::uintmax_t{varnoq::limits::kMaxSignatureBody} + 56);
    SignatureDatabase db;
    EXPECT_EQ(db.loadDatabase(index, signatures), ENGINE_E_EXCEPTION);
    EXPECT_FALSE(db.isLoaded());
}

TEST_F(LoaderFailureTable, FailedLoadKeepsWhatWasLoaded) {
    twoRecords().writeFolder(dir_ / "good");
    SignatureDatabaseWriter ten, nine;
    for (int i = 0; i < 10; ++i) ten.addPattern(SignatureGroup::VbaModuleSource, "T", "PATTERN");
    for (int i = 0; i < 9; ++i) nine.addPattern(SignatureGroup::VbaModuleSource, "T", "PATTERN");
    fs::create_directories(dir_ / "bad");
    // Each writer produces both files, so the unwanted half goes under a name the loader does not
    // look for. What remains under the real names is an index of 10 records and a signature file
    // of 9.
    ten.writeFiles(dir_ / "bad" / "qz100031.qzi", dir_ / "bad" / "unused.qzr");
    nine.writeFiles(dir_ / "bad" / "unused.qzi", dir_ / "bad" / "qz100031.qzr");

    SignatureDatabase db;
    ASSERT_EQ(db.loadFolder(dir_ / "good"), ENGINE_OK);
    // Unlike loadFiles, loadFolder does read again when a database is loaded, so it meets the
    // mismatch. The old entries must survive it: the count is still 2, not 0, 9 or 10.
    EXPECT_EQ(db.loadFolder(dir_ / "bad"), ENGINE_E_EXCEPTION);
    EXPECT_TRUE(db.isLoaded());
    EXPECT_EQ(db.entryCounter(), 2u);
    EXPECT_EQ(db.group(SignatureGroup::VbaModuleSource).size(), 1u);
}

class LoaderFolders : public TempFolder {};

TEST_F(LoaderFolders, FolderWithAndWithoutTrailingSeparator) {
    twoRecords().writeFolder(dir_ / "db");
    const std::u16string folder = varnoq::platform::toUtf16(dir_ / "db");
    // Covers the UTF-16 form of loadFolder; the loop after it does the same for the path form.
    for (const std::u16string &given : {folder, folder + varnoq::platform::kSeparator}) {
        SignatureDatabase db;
        EXPECT_EQ(db.loadFolder(given), ENGINE_OK);
        EXPECT_TRUE(db.isLoaded());
        EXPECT_EQ(db.entryCounter(), 2u);
    }
    for (const fs::path &given : {dir_ / "db", fs::path((dir_ / "db").string() + "/")}) {
        SignatureDatabase db;
        EXPECT_EQ(db.loadFolder(given), ENGINE_OK) << given;
        EXPECT_TRUE(db.isLoaded()) << given;
    }
    SignatureDatabase db;
    // An empty folder name is refused as a bad path, while a folder that does not exist only
    // leaves the database unloaded with ENGINE_OK. Callers therefore have to ask isLoaded() too.
    EXPECT_EQ(db.loadFolder(std::u16string()), ENGINE_E_PATH);
    EXPECT_EQ(db.loadFolder(fs::path()), ENGINE_E_PATH);
    EXPECT_EQ(db.loadFolder(dir_ / "missing"), ENGINE_OK);
    EXPECT_FALSE(db.isLoaded());
}

TEST_F(LoaderFolders, BackslashIsPartOfANameWhereSlashSeparates) {
    if (varnoq::platform::kSeparator != u'/') GTEST_SKIP() << "the separator is \\ here: / is replaced";
    // On POSIX a folder named "a\b" is one folder; the loader must not turn
    // its backslash into a separator.
    twoRecords().writeFolder(dir_ / "a\\b");
    SignatureDatabase db;
    EXPECT_EQ(db.loadFolder(varnoq::platform::toUtf16(dir_ / "a\\b")), ENGINE_OK);
    // The flag is the real test: a loader that split the name would look in folder "b" inside "a",
    // find no files and still return ENGINE_OK.
    EXPECT_TRUE(db.isLoaded());
}

TEST_F(LoaderFolders, LoadFilesReadsNothingWhenLoadedOrGivenNull) {
    twoRecords().writeFolder(dir_);
    const fs::path index = dir_ / "qz100031.qzi", signatures = dir_ / "qz100031.qzr";
    SignatureDatabase db;
    // A null for either file is accepted and loads nothing, although the other file exists.
    EXPECT_EQ(db.loadFiles(nullptr, &signatures), ENGINE_OK);
    EXPECT_EQ(db.loadFiles(&index, nullptr), ENGINE_OK);
    EXPECT_FALSE(db.isLoaded());
    ASSERT_EQ(db.loadFiles(&index, &signatures), ENGINE_OK);
    // With both files gone, ENGINE_OK alone would prove little, since missing files give it as
    // well. The count of 2 shows that the loaded entries were kept.
    fs::remove(index);
    fs::remove(signatures);
    EXPECT_EQ(db.loadFiles(&index, &signatures), ENGINE_OK);
    EXPECT_EQ(db.entryCounter(), 2u);
}

struct NameCase {
    uint8_t category;
    uint8_t platform;
    // A std::string because one case has a zero byte inside, which a C string could not carry.
    // More than 20 bytes would run past the end of the record.
    std::string text;  // bytes 12..31; may fill all 20
    const char *name;
};

TEST(VirusName, ComposedFromBothTablesAndTheNameText) {
    // The name is category text, platform text and name text in a row. The dots belong to the
    // prefixes, so 46 and 35 with no text give "Worm.MSVisio." with its last dot, and a code
    // without a row adds nothing at all. The longest case is 18 + 10 + 20 = 48 characters, which
    // leaves room for the terminator in 64.
    const NameCase cases[] = {
        {45, 14, "Abc", "Virus.MSWord.Abc"},
        {47, 14, "Abc", "MSWord.Abc"},           // no category row
        {255, 14, "Abc", "MSWord.Abc"},          // the end marker
        {45, 29, "Abc", "Virus.Abc"},            // no platform row
        {45, 255, "Abc", "Virus.Abc"},
        {0, 0, "Abc", "Abc"},                    // code 0: empty text
        {200, 36, "Abc", "Abc"},
        {46, 35, "", "Worm.MSVisio."},
        {45, 14, "ABCDEFGHIJKLMNOPQRST", "Virus.MSWord.ABCDEFGHIJKLMNOPQRST"},  // 20 bytes, no zero
        {37, 34, "ABCDEFGHIJKLMNOPQRST", "Trojan-Downloader.MSProject.ABCDEFGHIJKLMNOPQRST"},  // longest: 48
        {1, 30, std::string("Ab\0cd", 5), "AdTool.MSOffice.Ab"},  // text ends at its first zero
    };
    for (const NameCase &c : cases) {
        uint8_t record[32] = {};
        record[5] = c.category;
        record[6] = c.platform;
        std::memcpy(record + 12, c.text.data(), c.text.size());
        char out[64];
        // Filled with a nonzero byte so that the loop below proves that composeVirusName clears
        // the whole rest of the buffer, not just one terminator.
        std::memset(out, 0x5A, sizeof out);
        varnoq::composeVirusName(record, out);
        EXPECT_STREQ(out, c.name);
        const std::size_t len = std::strlen(c.name);
        for (std::size_t i = len; i < 64; ++i) ASSERT_EQ(out[i], 0) << c.name << " byte " << i;
    }
}

TEST(VirusName, TablesHaveTheirRowsAndEndMarkers) {
    EXPECT_EQ(varnoq::categoryPrefixes().size(), 48u);
    EXPECT_EQ(varnoq::platformPrefixes().size(), 36u);
    // The end marker is a row of the table and is included in the 48.
    EXPECT_EQ(varnoq::categoryPrefixes().back().code, 255);
    EXPECT_EQ(varnoq::prefixText(varnoq::categoryPrefixes(), 32), "Trojan.");
    EXPECT_EQ(varnoq::prefixText(varnoq::platformPrefixes(), 28), "Macro.");
    EXPECT_EQ(varnoq::prefixText(varnoq::platformPrefixes(), 30), "MSOffice.");
    // Code 29 lies between two codes that have rows but has none itself; it gives empty text, not
    // the text of a neighbour.
    EXPECT_EQ(varnoq::prefixText(varnoq::platformPrefixes(), 29), "");
}

class Identifiers : public TempFolder {};

TEST_F(Identifiers, CountedInFileOrderAlsoWhenNotStoredAndRestartAfterUnload) {
    // Identifiers follow the position in the file: First is 0, Nine 1, Third 2, the record of
    // group 200 is 3 and Fifth 4. Dropping the two unstored records from the count would renumber
    // all that follow them.
    SignatureDatabaseWriter w;
    w.addPattern(SignatureGroup::VbaModuleSource, "First", "FIRST-PATTERN");
    varnoq::sigfile::Definition nine;
    nine.group = 9;  // not a group: counted, not stored
    nine.nameText = "Nine";
    w.add(nine);
    w.addPattern(SignatureGroup::VbaModuleSource, "Third", "THIRD-PATTERN");
    nine.group = 200;
    w.add(nine);
    w.addPattern(SignatureGroup::Dormant, "Fifth", "FIFTH-PATTERN");
    w.writeFolder(dir_);

    SignatureDatabase db;
    // The second round loads into the same object. If unload left the counter running, First would
    // come back as 5 instead of 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(db.loadFolder(dir_), ENGINE_OK);
        EXPECT_EQ(db.entryCounter(), 5u);
        const auto &source = db.group(SignatureGroup::VbaModuleSource);
        ASSERT_EQ(source.size(), 2u);
        EXPECT_EQ(source[0].identifier, 0u);
        EXPECT_STREQ(source[0].name.data(), "Virus.MSWord.First");
        EXPECT_EQ(source[1].identifier, 2u);
        EXPECT_STREQ(source[1].name.data(), "Virus.MSWord.Third");
        ASSERT_EQ(db.group(SignatureGroup::Dormant).size(), 1u);
        EXPECT_EQ(db.group(SignatureGroup::Dormant)[0].identifier, 4u);
        EXPECT_EQ(db.unload(), ENGINE_OK);
        EXPECT_FALSE(db.isLoaded());
        EXPECT_EQ(db.entryCounter(), 0u);
        for (std::size_t g = 0; g < varnoq::limits::kSignatureGroups; ++g) EXPECT_TRUE(db.group(g).empty());
    }
}

TEST(AddEntry, CopiesTheRecordFieldsAndAlwaysTerminatesTheName) {
    varnoq::sigfile::Definition d;
    d.attributeA = 0xA1;
    d.attributeB = 0xB2;
    d.group = 4;
    // Every byte of these fields differs from its neighbours, so a swapped byte order or two
    // exchanged fields would show. The third sub holds the largest values, to catch a sign
    // extension or a cut; the second is left at its defaults.
    d.subs[0] = {0x01020304, 0x41424344, 0x0506, 0x0708, 0xDEADBEEF};
    d.subs[2] = {0xFFFFFFFF, 1, 0xFFFF, 0xFFFF, 2};
    const auto record = varnoq::sigfile::encodeSignatureRecord(d);
    char name[64];
    // 64 characters without a zero: the entry may keep only 63 of them, because its last byte has
    // to be the terminator.
    std::memset(name, 'N', sizeof name);  // no terminator

    SignatureDatabase db;
    // Refused arguments must not use up an identifier, so the counter is still 0 afterwards.
    EXPECT_EQ(db.addEntry(nullptr, name, 4), ENGINE_E_ARGUMENT);
    EXPECT_EQ(db.addEntry(record.data(), nullptr, 4), ENGINE_E_ARGUMENT);
    EXPECT_EQ(db.entryCounter(), 0u);
    ASSERT_EQ(db.addEntry(record.data(), name, 4), ENGINE_OK);
    // The group argument decides the list; the entry keeps byte 6.
    ASSERT_EQ(db.addEntry(record.data(), name, 1), ENGINE_OK);
    // Group 9 has no list: the call succeeds and takes an identifier, but nothing is stored. This
    // is how records of unknown groups in a file are counted as well.
    EXPECT_EQ(db.addEntry(record.data(), name, 9), ENGINE_OK);
    EXPECT_EQ(db.entryCounter(), 3u);
    EXPECT_FALSE(db.isLoaded());  // only a load sets the flag

    // at() throws on an empty list, so a missing entry fails the test instead of reading outside
    // the vector.
    const auto &e = db.group(SignatureGroup::VbaModuleStream).at(0);
    EXPECT_EQ(e.identifier, 0u);
    EXPECT_EQ(e.attributeA, 0xA1);
    EXPECT_EQ(e.attributeB, 0xB2);
    EXPECT_EQ(e.group, 4);
    EXPECT_EQ(e.subs[0].offset, 0x01020304u);
    EXPECT_EQ(e.subs[0].anchor, 0x41424344u);
    EXPECT_EQ(e.subs[0].slack, 0x0506);
    EXPECT_EQ(e.subs[0].length, 0x0708);
    EXPECT_EQ(e.subs[0].crc, 0xDEADBEEFu);
    EXPECT_EQ(e.subs[1].length, 0);
    EXPECT_EQ(e.subs[2].offset, 0xFFFFFFFFu);
    EXPECT_EQ(e.subs[2].slack, 0xFFFF);
    EXPECT_EQ(std::string(e.name.data()), std::string(63, 'N'));
    const auto &other = db.group(SignatureGroup::WordTextWindow).at(0);
    // Numbers are given across all lists, so the first entry of this list is 1, not 0.
    EXPECT_EQ(other.identifier, 1u);
    // Stored under group 1, yet the field still holds the 4 from the record.
    EXPECT_EQ(other.group, 4);
}

TEST(Loader, SeparateDatabasesLoadAtTheSameTime) {
    // The cipher state belongs to each load, so engines may load on several
    // threads at once and all get the same entries.
    const auto images = twoRecords().images();
    constexpr int kThreads = 4;
    // Sized before the threads start and never resized after that. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the images are shared by
        // reference and only read.
        threads.emplace_back([&images, &names, t] {
            for (int round = 0; round < 10; ++round) {
                SignatureDatabase db;
                if (db.loadImages(images.index.data(), images.index.size(), images.signatures.data(),
                                  images.signatures.size()) != ENGINE_OK ||
                    db.group(SignatureGroup::WordMacro).size() != 1)
                    return;
                names[static_cast<std::size_t>(t)] = db.group(SignatureGroup::WordMacro)[0].name.data();
            }
        });
    }
    // All threads must have ended before the names are read, and before the images they refer to
    // go out of scope.
    for (auto &th : threads) th.join();
    for (const std::string &name : names) EXPECT_EQ(name, "Virus.MSWord.Beta");

    SignatureDatabase db;
    // Null with a length of 10 is a bad argument. Null with a length of 0 counts as an empty file
    // and fails like one, with a header that is too short.
    EXPECT_EQ(db.loadImages(nullptr, 10, images.signatures.data(), images.signatures.size()), ENGINE_E_ARGUMENT);
    EXPECT_EQ(db.loadImages(nullptr, 0, images.signatures.data(), images.signatures.size()), ENGINE_E_DB_HEADER);
}

}  // namespace
