// The Win32 platform services: full sharing and binary descriptors for
// scanning, the open modes of the editor, read-only clearing, the cleaning
// handle that keeps other writers out, and the two
// 8-bit text conversions (ANSI code page, C runtime locale).
#include <gtest/gtest.h>

#include <windows.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace fs = std::filesystem;
namespace pf = varnoq::platform;

namespace {

// Runs the file and text functions of the platform layer against real files and checks the results
// through separate means: the standard streams and direct Win32 calls. The fixture gives each test
// an empty folder, file() puts known bytes there, and slurp() reads back what the tested
// descriptors left behind. Descriptors are plain integers that the tests must close themselves,
// and content is compared after the writing descriptor is closed. The later tests need no folder;
// they cover UTF-16, ANSI and locale conversions, with a second fixture that puts the process-wide
// C locale back.
class WindowsPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps two runs of the program at the same time out of each
        // other's files.
        dir_ = fs::path(::testing::TempDir()) /
               ("platform-" + std::to_string(::GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Some tests leave a file read-only, which can make Windows refuse to delete it, so
        // attributes are reset before the folder is removed.
        for (auto &e : fs::recursive_directory_iterator(dir_, ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(dir_, ec);
    }
    // The stream is a temporary that is flushed and closed at the end of its statement. No handle
    // of the test's own is therefore left open to disturb the sharing checks that follow.
    fs::path file(const std::wstring &name, const std::string &bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A missing file reads as an empty string, so this alone can't tell a missing file from an
    // empty one.
    static std::string slurp(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// Bytes that a text-mode descriptor would change: CR LF pairs and Ctrl-Z.
const std::string kBinary("a\r\nb\x1a" "c\n", 7);

TEST_F(WindowsPlatform, ScanDescriptorIsBinaryAndReadOnly) {
    const fs::path p = file(L"doc.bin", kBinary);
    const int fd = pf::openReadOnly(p);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // Sixteen bytes are asked for and seven arrive. In text mode the CR would be dropped and
    // Ctrl-Z taken as the end, leaving only "a\nb", three bytes.
    EXPECT_EQ(pf::read(fd, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), kBinary);
    EXPECT_EQ(pf::seek(fd, 0, varnoq::SeekFrom::End), 7);
    // The position is 7 here, so counting from the current place or from the end would give 9. The
    // result 2 proves the start was used, and the byte at offset 2 is the newline read next.
    EXPECT_EQ(pf::seek(fd, 2, static_cast<varnoq::SeekFrom>(3)), 2) << "an unknown origin seeks from the start";
    EXPECT_EQ(pf::read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], '\n');
    EXPECT_EQ(pf::write(fd, "x", 1), -1) << "scanning never writes";
    EXPECT_EQ(pf::close(fd), 0);
    EXPECT_EQ(slurp(p), kBinary);
}

TEST_F(WindowsPlatform, ScanOpensFilesOthersHoldForWritingAndLetsThemDelete) {
    const fs::path p = file(L"held.doc", "content");
    // Another program has the document open for reading and writing and
    // allows others to read and write it too.
    HANDLE other = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const int fd = pf::openReadOnly(p);
    EXPECT_GE(fd, 0) << "share mode must include FILE_SHARE_WRITE";
    if (fd >= 0) pf::close(fd);
    ::CloseHandle(other);

    // While the scan holds the file, it can be renamed and deleted.
    const int held = pf::openReadOnly(p);
    ASSERT_GE(held, 0);
    const fs::path moved = dir_ / L"moved.doc";
    // Renaming needs delete access to the file, which Windows grants only if every handle already
    // open on it shares deletion.
    EXPECT_TRUE(::MoveFileW(p.c_str(), moved.c_str())) << "share mode must include FILE_SHARE_DELETE";
    EXPECT_TRUE(::DeleteFileW(moved.c_str()));
    // Closed only now, since the rename and the delete have to succeed while the descriptor is
    // still open.
    pf::close(held);
}

TEST_F(WindowsPlatform, ScanOpenRefusesWhatIsNotADiskFile) {
    EXPECT_EQ(pf::openReadOnly(dir_ / L"missing.doc"), -1);
    EXPECT_EQ(pf::openReadOnly(dir_), -1) << "a folder";
    EXPECT_EQ(pf::openReadOnly(pf::NativePath{}), -1);
    // The null device can be opened by name, so a successful open isn't enough to accept a path.
    EXPECT_EQ(pf::openReadOnly(L"\\\\.\\NUL"), -1) << "a device";
}

TEST_F(WindowsPlatform, OpenModes) {
    // A row that opens must have a non-null result, because the loop compares it with the file
    // content; null belongs to rows whose open is refused.
    struct Case {
        int mode;
        bool exists;
        bool opens;
        const char *write;   // written after opening (null: write must fail)
        const char *result;  // file content afterwards (null: no file)
    };
    // The old content is eleven bytes. Writing "XY" in mode 2 replaces just the first two, "ol",
    // and the remaining "d content" stays. Modes 0 and 7 both end up read-only.
    const Case cases[] = {
        {1, true, true, "new\n", "new\n"},        // truncates, binary newline
        {1, false, true, "made", "made"},         // creates
        {2, true, true, "XY", "XYd content"},     // read-write in place, no truncation
        {2, false, false, nullptr, nullptr},      // must exist
        {3, true, true, "+tail", "old content+tail"},
        {3, false, false, nullptr, nullptr},
        {0, true, true, nullptr, "old content"},  // read only
        {7, true, true, nullptr, "old content"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.exists ? " existing" : " missing"));
        const fs::path p = dir_ / L"edit.doc";
        // Every row starts without the file of the row before; otherwise "1, missing" would find
        // the "new\n" file and test truncation instead of creation.
        fs::remove(p);
        if (c.exists) file(L"edit.doc", "old content");
        const int fd = pf::openWithMode(p, static_cast<pf::OpenMode>(c.mode));
        // Stops the whole test on a mismatch, so a row with a null result never reaches the
        // content comparison.
        ASSERT_EQ(fd >= 0, c.opens);
        if (fd < 0) {
            // A refused open must not leave a new empty file behind.
            EXPECT_EQ(fs::exists(p), c.exists);
            continue;
        }
        if (c.write) {
            const auto n = static_cast<uint32_t>(std::strlen(c.write));
            EXPECT_EQ(pf::write(fd, c.write, n), static_cast<int64_t>(n));
        } else {
            EXPECT_EQ(pf::write(fd, "z", 1), -1);
        }
        EXPECT_EQ(pf::close(fd), 0);
        EXPECT_EQ(slurp(p), c.result);
    }
}

TEST_F(WindowsPlatform, EditDescriptorSharesWithScannersAndReadsBinary) {
    const fs::path p = file(L"shared.doc", kBinary);
    const int rw = pf::openWithMode(p, pf::OpenMode::ReadWrite);
    ASSERT_GE(rw, 0);
    const int scan = pf::openReadOnly(p);
    EXPECT_GE(scan, 0) << "deny-none";
    // Three descriptors are now open on one file, two of them for writing, so each open has to
    // tolerate the access of those before it.
    const int second = pf::openWithMode(p, pf::OpenMode::ReadWrite);
    EXPECT_GE(second, 0) << "deny-none";
    char buf[16] = {};
    EXPECT_EQ(pf::read(rw, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), kBinary);
    EXPECT_EQ(pf::seek(rw, 1, varnoq::SeekFrom::Start), 1);
    // One byte replaces the CR at offset 1, and the length stays 7. A text-mode descriptor would
    // write CR LF here and leave the content as it was.
    EXPECT_EQ(pf::write(rw, "\n", 1), 1);
    for (int fd : {scan, second, rw})
        if (fd >= 0) pf::close(fd);
    EXPECT_EQ(slurp(p), std::string("a\n\nb\x1a" "c\n", 7));
    EXPECT_EQ(pf::close(-1), -1);
}

TEST_F(WindowsPlatform, ClearReadOnlyKeepsTheOtherAttributes) {
    const fs::path p = file(L"ro.doc", "x");
    ASSERT_TRUE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(pf::isWritable(p));
    pf::clearReadOnly(p);
    EXPECT_TRUE(pf::isWritable(p));
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    EXPECT_EQ(attrs & FILE_ATTRIBUTE_READONLY, 0u);
    // Overwriting the attributes with a plain "normal" value would also make the file writable,
    // but would lose the hidden flag.
    EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0u);
    const int fd = pf::openWithMode(p, pf::OpenMode::ReadWrite);
    EXPECT_GE(fd, 0);
    if (fd >= 0) pf::close(fd);
    pf::clearReadOnly(dir_ / L"missing.doc");  // harmless
    EXPECT_FALSE(pf::isWritable(dir_ / L"missing.doc"));
}

// The cleaning handle lets others read but not write, and the read-only
// attribute goes and comes back through handles, never by path.
TEST_F(WindowsPlatform, CleaningHandleKeepsWritersOutAndTheAttributeComesBack) {
    const fs::path p = file(L"clean.doc", "document");
    ASSERT_TRUE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    const int check = pf::openReadOnly(p);
    ASSERT_GE(check, 0);
    pf::FileState before;
    // The state is taken while the file is still read-only. Both setReadOnly and restoreMode
    // receive it later, so it must be captured before the attribute is cleared.
    ASSERT_TRUE(pf::fileState(check, before));
    EXPECT_TRUE(pf::isReadOnly(before));
    ASSERT_TRUE(pf::setReadOnly(check, before, false));
    EXPECT_EQ(::GetFileAttributesW(p.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));

    // Windows refuses write access to a read-only file, so this open must follow the clearing
    // above. The check descriptor stays open throughout and only reads, so it doesn't conflict
    // with keeping writers out.
    const int fd = pf::openForCleaning(p, false);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pf::lockForCleaning(fd));
    // Ties the handle opened by path to the file examined earlier, which the path alone can't
    // guarantee.
    EXPECT_TRUE(pf::sameFile(fd, check));
    const int reader = pf::openReadOnly(p);
    EXPECT_GE(reader, 0) << "others may still read";
    EXPECT_LT(pf::openWithMode(p, pf::OpenMode::ReadWrite), 0) << "no other writer while cleaning";
    EXPECT_EQ(pf::write(fd, "D", 1), 1);
    EXPECT_EQ(pf::flush(fd), 0);
    // Setting read-only again doesn't revoke access already granted to fd, so the mode can be
    // restored before the descriptor is closed.
    EXPECT_TRUE(pf::restoreMode(fd, before));
    for (int d : {reader, fd, check})
        if (d >= 0) pf::close(d);
    EXPECT_EQ(::GetFileAttributesW(p.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(slurp(p), "Document");
}

TEST_F(WindowsPlatform, SameFileComparesTheFileNotThePath) {
    const fs::path a = file(L"a.doc", "a");
    const fs::path b = file(L"b.doc", "a");
    const int a1 = pf::openReadOnly(a);
    // The extra "." component makes the path text differ while it still leads to the same file.
    const int a2 = pf::openWithMode(dir_ / L"." / L"a.doc", pf::OpenMode::ReadWrite);
    const int b1 = pf::openReadOnly(b);
    ASSERT_GE(a1, 0);
    ASSERT_GE(a2, 0);
    ASSERT_GE(b1, 0);
    EXPECT_TRUE(pf::sameFile(a1, a2)) << "another name of the same file";
    EXPECT_FALSE(pf::sameFile(a1, b1)) << "same content, another file";
    EXPECT_FALSE(pf::sameFile(a1, -1));
    for (int fd : {a1, a2, b1}) pf::close(fd);
}

TEST_F(WindowsPlatform, ChineseFileNamesOpen) {
    const fs::path p = file(L"\u5B8F\u75C5\u6BD2.doc", "abc");
    const std::u16string units = pf::toUtf16(p);
    EXPECT_EQ(pf::fromUtf16(units), p);
    // Opens the path rebuilt from its UTF-16 units, not the original, so a loss in either
    // conversion would miss the file.
    const int fd = pf::openReadOnly(pf::fromUtf16(units));
    ASSERT_GE(fd, 0);
    pf::close(fd);
}

TEST(WindowsText, Utf16RoundTripKeepsEveryUnit) {
    // Unpaired surrogates are legal in Windows file names; keep them as they are.
    const std::u16string text = {u'C', u':', u'\\', 0x6587, 0xD83D, 0xDE00, 0xDC00, u'x'};
    // The pair D83D DE00 is valid and the DC00 after it stands alone. A strict conversion through
    // UTF-8 would reject or replace that unit; here all eight units must survive.
    EXPECT_EQ(pf::toUtf16(pf::fromUtf16(text)), text);
    EXPECT_EQ(pf::fromUtf16(text).native().size(), text.size());
}

TEST(WindowsText, AnsiConversionRefusesWhatDoesNotFit) {
    EXPECT_EQ(pf::ansiToUtf16("", 260), std::nullopt);
    EXPECT_EQ(pf::ansiToUtf16("C:\\Tools", 260), std::optional<std::u16string>(u"C:\\Tools"));
    // The limit is inclusive: 260 characters pass at a limit of 260, and 261 yield no value.
    const std::string fits(260, 'a');
    ASSERT_TRUE(pf::ansiToUtf16(fits, 260).has_value());
    EXPECT_EQ(pf::ansiToUtf16(fits, 260)->size(), 260u);
    EXPECT_EQ(pf::ansiToUtf16(std::string(261, 'a'), 260), std::nullopt) << "refused, never cut";
}

TEST(WindowsText, AnsiConversionUsesCodePage936WhenTheSystemIsChinese) {
    // The ANSI code page belongs to the system and not to this test, so other machines skip the
    // check.
    if (::GetACP() != 936) GTEST_SKIP() << "ANSI code page is " << ::GetACP() << ", not 936";
    // "C:\病毒.doc" in GBK.
    const std::string gbk = "C:\\\xB2\xA1\xB6\xBE.doc";
    EXPECT_EQ(pf::ansiToUtf16(gbk, 260), std::optional<std::u16string>(u"C:\\\u75C5\u6BD2.doc"));
    // Two GBK bytes make one unit: seven units fit where nine bytes would not.
    EXPECT_TRUE(pf::ansiToUtf16(gbk, 9).has_value());
    // The limit counts UTF-16 units: three for the drive, two for the characters and four for
    // ".doc" make nine, so eight is one too few.
    EXPECT_EQ(pf::ansiToUtf16(gbk, 8), std::nullopt);
}

class LocaleText : public ::testing::Test {
protected:
    void SetUp() override {
        const char *now = std::setlocale(LC_ALL, nullptr);
        // Copied into a string because a later setlocale call may overwrite the buffer the pointer
        // refers to.
        saved_ = now ? now : "C";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }
    static std::u16string convert(const std::string &bytes) {
        return pf::multibyteToUtf16(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::string saved_;
};

TEST_F(LocaleText, ChineseLocaleReadsGbk) {
    ASSERT_NE(std::setlocale(LC_ALL, "CHS"), nullptr);
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // The zero-byte row gives its length of 5 explicitly, as a plain literal would already be cut
    // at the zero. In the fifth row D6 D0 forms one character, "x" stands alone and the final CE
    // lacks its partner, so it becomes U+FFFD.
    const Case cases[] = {
        {"\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},              // 中文
        {"Module1", u"Module1"},
        {std::string("ab\0cd", 5), u"ab"},                  // ends at the first zero
        {"x\xD6", u"x\uFFFD"},                              // lead byte without its trail byte
        {"\xD6\xD0x\xCE", u"\u4E2D" u"x\uFFFD"},
        {"", u""},
    };
    for (const Case &c : cases) EXPECT_EQ(convert(c.bytes), c.text) << c.bytes;
    // A null pointer yields empty text even when the count says four bytes.
    EXPECT_EQ(pf::multibyteToUtf16(nullptr, 4), u"");
}

TEST_F(LocaleText, ClassicLocaleKeepsAscii) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(convert("ThisDocument"), u"ThisDocument");
}

TEST(WindowsExecutable, PathIsTheRunningProgram) {
    const fs::path exe = pf::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    // Bound to the name of the built test program; renaming that target breaks this check.
    EXPECT_EQ(exe.filename(), fs::path(L"test_windows.exe"));
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_EQ(pf::kSeparator, u'\\');
}

}  // namespace
