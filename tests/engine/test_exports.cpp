// The exports' own rules: initialise, unload, reload, option word, and the
// scan calls' argument and record handling. The process-wide engine is
// shared by every test here, so each test starts by unloading.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;

namespace {

std::u16string u16(const fs::path &p) { return varnoq::platform::toUtf16(p); }
const VarnoqChar16 *w(const std::u16string &s) { return reinterpret_cast<const VarnoqChar16 *>(s.c_str()); }

fs::path builtDatabase() { return fs::path(VARNOQ_BIN_DIR) / "qz3"; }

class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        qz110122_0004();
        dir_ = temp_.path();
        plain_ = dir_ / "plain.txt";
        std::ofstream(plain_) << "not a compound document\n";
    }
    void TearDown() override { qz110122_0004(); }
    // A folder holding a copy of the built default database.
    fs::path databaseCopy() {
        fs::path db = dir_ / "db";
        fs::create_directories(db);
        for (const char *name : {"qz100031.qzi", "qz100031.qzr"}) fs::copy_file(builtDatabase() / name, db / name);
        return db;
    }
    int32_t scanPlain(ScanResult &r, uint32_t flags = 0) { return qz110122_0011(w(u16(plain_)), &r, flags); }

    varnoq::test::TempFolder temp_;  // removed with everything in it after the test
    fs::path dir_;
    fs::path plain_;
};

TEST_F(Exports, InitialiseTwiceReadsNoFileTheSecondTime) {
    fs::path db = databaseCopy();
    const std::u16string folder = u16(db);
    ASSERT_EQ(qz110122_0003(w(folder)), ENGINE_OK);
    fs::remove_all(db);  // a second initialise must not even look
    EXPECT_EQ(qz110122_0003(w(folder)), ENGINE_OK);
    ScanResult r{};
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
}

TEST_F(Exports, FolderLackingAFileLoadsNothing) {
    for (const char *missing : {"qz100031.qzi", "qz100031.qzr"}) {
        qz110122_0004();
        fs::path db = databaseCopy();
        fs::remove(db / missing);
        EXPECT_EQ(qz110122_0003(w(u16(db))), ENGINE_OK) << missing;
        ScanResult r{};
        EXPECT_EQ(scanPlain(r), ENGINE_E_NOT_LOADED) << missing;
        fs::remove_all(db);
    }
}

TEST_F(Exports, DefaultFolderIsQz3BesideTheExecutable) {
    ASSERT_EQ(varnoq::platform::executablePath().parent_path(), fs::path(VARNOQ_BIN_DIR));
    ASSERT_TRUE(fs::exists(builtDatabase() / "qz100031.qzi"));
    EXPECT_EQ(qz110122_0003(nullptr), ENGINE_OK);
    ScanResult r{};
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
    qz110122_0004();
    EXPECT_EQ(qz110122_0000(nullptr), ENGINE_OK);
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
}

TEST_F(Exports, FolderPathRules) {
    EXPECT_EQ(qz110122_0000(""), ENGINE_E_PATH);
    const std::u16string empty;
    EXPECT_EQ(qz110122_0003(w(empty)), ENGINE_E_PATH);
    // Longer than the 260-unit buffer: refused, never cut to another folder.
    const std::u16string longFolder(261, u'a');
    EXPECT_EQ(qz110122_0003(w(longFolder)), ENGINE_E_PATH);
    const std::string longAnsi(261, 'a');
    EXPECT_EQ(qz110122_0000(longAnsi.c_str()), ENGINE_E_PATH);
    // A folder given with its separator, or without, finds the same files.
    fs::path db = databaseCopy();
    EXPECT_EQ(qz110122_0000((db.string() + "/").c_str()), ENGINE_OK);
    ScanResult r{};
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
}

TEST_F(Exports, ReloadUnloadsFirstAndAFailedReloadLeavesNothingLoaded) {
    fs::path db = databaseCopy();
    ASSERT_EQ(qz110122_0000(db.string().c_str()), ENGINE_OK);
    EXPECT_EQ(qz110122_0002(db.string().c_str()), ENGINE_OK);
    ScanResult r{};
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
    // A folder with a header-only signature file: the reload fails and the
    // engine stays unloaded.
    fs::path bad = dir_ / "bad";
    fs::create_directories(bad);
    fs::copy_file(db / "qz100031.qzi", bad / "qz100031.qzi");
    std::ofstream(bad / "qz100031.qzr", std::ios::binary) << std::string(48, '\x03');
    EXPECT_EQ(qz110122_0005(w(u16(bad))), ENGINE_E_LOAD);
    EXPECT_EQ(scanPlain(r), ENGINE_E_NOT_LOADED);
    EXPECT_EQ(qz110122_0001(), ENGINE_OK);
    EXPECT_EQ(qz110122_0001(), ENGINE_OK);  // unloading nothing is harmless
}

TEST_F(Exports, OptionWordIsStoredAndChangesNothing) {
    ASSERT_EQ(qz110122_0003(w(u16(databaseCopy()))), ENGINE_OK);
    for (int32_t v : {0, 1, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}) EXPECT_EQ(qz110122_0013(v), 1);
    ScanResult r{};
    EXPECT_EQ(scanPlain(r), ENGINE_OK);
    EXPECT_EQ(r.detected, 0);
}

TEST_F(Exports, ScanArgumentsAndRecordBytes) {
    ScanResult r{};
    EXPECT_EQ(qz110122_0011(nullptr, &r, 0), ENGINE_E_ARGUMENT);
    EXPECT_EQ(qz110122_0011(w(u16(plain_)), nullptr, 0), ENGINE_E_ARGUMENT);
    EXPECT_EQ(qz110122_0010(nullptr, &r, 0), ENGINE_E_ARGUMENT);
    EXPECT_EQ(qz110122_0010("", &r, 0), ENGINE_E_FAILED);
    EXPECT_EQ(qz110122_0012("x", 1, nullptr, 0), ENGINE_E_ARGUMENT);

    // A count of 0 leaves the record exactly as it was, loaded or not.
    std::array<uint8_t, sizeof(ScanResult)> before{};
    std::memset(&r, 0xA5, sizeof r);
    std::memcpy(before.data(), &r, sizeof r);
    EXPECT_EQ(qz110122_0012("x", 0, &r, 0), ENGINE_OK);
    EXPECT_EQ(std::memcmp(before.data(), &r, sizeof r), 0);

    // A memory scan is not refused when nothing is loaded; it zeroes bytes
    // 0-6 and leaves the rest of the name and the caller's words.
    const char text[] = "plain text, not a compound document";
    EXPECT_EQ(qz110122_0012(text, sizeof text, &r, 7), ENGINE_OK);
    EXPECT_EQ(std::memcmp(&r, "\0\0\0\0\0\0\0", 7), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&r) + 7, before.data() + 7, sizeof r - 7), 0);
}

TEST_F(Exports, SkipMsiByExtension) {
    // Nothing loaded: a skipped .msi still answers OK with bytes 0-6 zero.
    struct Case {
        const char *name;
        bool skipped;
    } cases[] = {{"setup.MSI", true}, {"setup.msi", true}, {"setup.Msi", true},
                 {"setup.msi.doc", false}, {"no-dot-at-all", false}, {"setup.msix", false}};
    for (const Case &c : cases) {
        fs::path p = dir_ / c.name;
        std::ofstream(p) << "x";
        ScanResult r;
        std::memset(&r, 0xFF, sizeof r);
        const std::u16string wide = u16(p);
        const int32_t status = qz110122_0011(w(wide), &r, SCAN_SKIP_MSI);
        EXPECT_EQ(status, c.skipped ? ENGINE_OK : ENGINE_E_NOT_LOADED) << c.name;
        EXPECT_EQ(std::memcmp(&r, "\0\0\0\0\0\0\0", 7), 0) << c.name;
        // Without the flag an .msi path is scanned like any other.
        EXPECT_EQ(qz110122_0011(w(wide), &r, 0), ENGINE_E_NOT_LOADED) << c.name;
    }
}

TEST_F(Exports, NonDocumentsAreCleanResults) {
    ASSERT_EQ(qz110122_0003(w(u16(databaseCopy()))), ENGINE_OK);
    const std::string contents[] = {"", "short", std::string(511, 'x'), std::string(4096, 'y')};
    for (std::size_t i = 0; i < std::size(contents); ++i) {
        fs::path p = dir_ / ("f" + std::to_string(i));
        std::ofstream(p, std::ios::binary) << contents[i];
        ScanResult r;
        std::memset(&r, 0x11, sizeof r);
        EXPECT_EQ(qz110122_0011(w(u16(p)), &r, 0), ENGINE_OK) << i;
        EXPECT_EQ(r.detected, 0) << i;
    }
    // A file that cannot be opened at all is treated the same way.
    ScanResult r{};
    EXPECT_EQ(qz110122_0011(w(u16(dir_ / "does-not-exist.doc")), &r, 0), ENGINE_OK);
    // Scan-and-clean of a clean, an unopenable and a skipped file: -1.
    EXPECT_EQ(qz110122_0014(w(u16(plain_)), &r, 0), -1);
    EXPECT_EQ(qz110122_0014(w(u16(dir_ / "does-not-exist.doc")), &r, 0), -1);
    EXPECT_EQ(qz110122_0014(w(u16(dir_ / "x.msi")), &r, SCAN_SKIP_MSI), -1);
}

}  // namespace
