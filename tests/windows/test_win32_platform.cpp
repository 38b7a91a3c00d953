// The desktop tool's Windows platform services (app/ui/win32): listings as
// FindFirstFileW delivers them, the mutex guard, the unpacking of the
// ExZip resources through the logic, the updater start, the process list.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/trovel_logic.h"
#include "app/ui/win32/win32_platform.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using varnoq::app::EntryKind;
using varnoq::app::FolderEntry;
using varnoq::app::InstanceGuard;
using varnoq::app::SignatureFile;
using varnoq::app::win32::Win32Platform;

namespace {

// Drives the desktop tool's Windows services against the real system: folders, a named mutex,
// embedded resources, child processes and the process list. Each test gets its own empty folder
// and its own platform object, and compares what the service reports with files it wrote itself or
// with direct Win32 calls. The unpacking test also redirects the temporary folder, so the files
// written by the program logic land in the test's folder and are removed with it.
class Win32PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("win32-" + std::to_string(::GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A file that can't be opened gives an empty vector, so callers that rely on the content check
    // for emptiness first.
    static std::vector<uint8_t> slurp(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
    Win32Platform platform_;
};

TEST_F(Win32PlatformTest, ListingDeliversEveryEntryWithItsKind) {
    fs::create_directories(dir_ / L"sub");
    fs::create_directories(dir_ / L".git");
    std::ofstream(dir_ / L"a.doc") << "x";
    std::ofstream(dir_ / L"\u75C5\u6BD2.xls") << "y";
    std::ofstream(dir_ / L".profile") << "z";
    auto listing = platform_.openListing(dir_);
    ASSERT_NE(listing, nullptr);
    // Sets make the comparison independent of the order in which the file system returns entries.
    std::set<std::wstring> folders, files;
    FolderEntry entry;
    while (listing->next(entry)) (entry.kind == EntryKind::Folder ? folders : files).insert(entry.name.wstring());
    // "." and ".." come from the listing itself; the first entry
    // (FindFirstFileW's own) is not lost.
    EXPECT_EQ(folders, (std::set<std::wstring>{L".", L"..", L".git", L"sub"}));
    EXPECT_EQ(files, (std::set<std::wstring>{L"a.doc", L"\u75C5\u6BD2.xls", L".profile"}));
    EXPECT_FALSE(listing->next(entry)) << "the end stays the end";
    // A folder that can't be listed gives null, which callers can tell apart from a listing
    // without entries.
    EXPECT_EQ(platform_.openListing(dir_ / L"missing"), nullptr);
}

TEST_F(Win32PlatformTest, ScanRootsAreTheDriveLettersCToY) {
    const auto roots = platform_.scanRoots();
    // C to Y inclusive is 23 letters; A, B and Z are left out. The roots carry no trailing
    // backslash.
    ASSERT_EQ(roots.size(), 23u);
    EXPECT_EQ(roots.front(), fs::path(L"C:"));
    EXPECT_EQ(roots.back(), fs::path(L"Y:"));
}

TEST_F(Win32PlatformTest, InstanceGuardIsANamedMutexHeldForTheProcess) {
    // The process id in the name keeps parallel test runs from finding each other's mutex.
    const std::u16string name = u"VarnoqTestGuard-" + varnoq::app::win32::utf16Text(std::to_wstring(::GetCurrentProcessId()));
    EXPECT_EQ(platform_.acquireInstanceGuard(name), InstanceGuard::Acquired);
    EXPECT_EQ(platform_.acquireInstanceGuard(name), InstanceGuard::AlreadyRunning)
        << "the first handle stays open, so the name stays taken";
    // Opening by the unchanged name succeeds only while a handle to that mutex exists, so this
    // checks both the exact name and that the guard is still held.
    HANDLE other = ::OpenMutexW(SYNCHRONIZE, FALSE, varnoq::app::win32::wideText(name).c_str());
    EXPECT_NE(other, nullptr) << "a plain, session-local name";
    if (other) ::CloseHandle(other);
}

TEST_F(Win32PlatformTest, FilesAreWrittenRawAndRemoved) {
    const fs::path p = dir_ / L"index.qzi";
    // CR LF, Ctrl-Z and a zero byte would expose a text-mode write or one that stops at a string's
    // end.
    const uint8_t bytes[] = {'a', '\r', '\n', 0x1A, 0, 0xFF, '\n'};
    EXPECT_TRUE(platform_.writeWholeFile(p, bytes, sizeof bytes));
    EXPECT_EQ(slurp(p), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    EXPECT_TRUE(platform_.fileExists(p));
    EXPECT_TRUE(platform_.writeWholeFile(p, bytes, 2)) << "an existing file is truncated";
    EXPECT_EQ(slurp(p).size(), 2u);
    EXPECT_TRUE(platform_.removeFile(p));
    EXPECT_FALSE(platform_.fileExists(p));
    EXPECT_FALSE(platform_.removeFile(p));
    // The parent folder is not created on demand; the write simply fails.
    EXPECT_FALSE(platform_.writeWholeFile(dir_ / L"missing" / L"x", bytes, 1));
}

// GetTempPathW reads TMP first: point it at the test's folder.
class TemporaryFolderOverride {
public:
    // The old value is saved before it is replaced. A returned length of zero means there is
    // nothing to put back, and had_ stays false.
    explicit TemporaryFolderOverride(const fs::path &folder) {
        wchar_t old[MAX_PATH + 1] = {};
        const DWORD n = ::GetEnvironmentVariableW(L"TMP", old, MAX_PATH);
        had_ = n > 0 && n < MAX_PATH;
        if (had_) old_ = old;
        ::SetEnvironmentVariableW(L"TMP", folder.c_str());
    }
    // Passing null deletes the variable, so a TMP that wasn't set before is unset again rather
    // than left empty.
    ~TemporaryFolderOverride() { ::SetEnvironmentVariableW(L"TMP", had_ ? old_.c_str() : nullptr); }

private:
    bool had_ = false;
    std::wstring old_;
};

TEST_F(Win32PlatformTest, SignatureFilesUnpackFromTheResourcesIntoTheTemporaryFolder) {
    // Must be in place before the first call that asks for the temporary folder. As a local object
    // it is undone before TearDown removes the folder.
    TemporaryFolderOverride tmp(dir_);
    const auto folder = platform_.temporaryFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->native().back(), L'\\') << "GetTempPathW's path ends with a separator";
    // Both sides are normalised so that separator style doesn't decide the result.
    EXPECT_EQ(fs::path(folder->native()).lexically_normal(), (dir_ / L"").make_preferred().lexically_normal()) << folder->wstring();
    // This test program carries the same two resources as Varnoq.exe.
    for (const auto &[which, name, built] :
         {std::tuple{SignatureFile::Index, L"index.qzi", L"qz100031.qzi"},
          std::tuple{SignatureFile::Signatures, L"sig.qzr", L"qz100031.qzr"}}) {
        SCOPED_TRACE(name);
        const auto resource = platform_.signatureResource(which);
        ASSERT_TRUE(resource.has_value());
        // The plain database from the build folder is the reference: the resource must have its
        // length but not its bytes, and the unpacked file must equal it exactly.
        const std::vector<uint8_t> database = slurp(fs::path(VARNOQ_BIN_DIR) / L"qz3" / built);
        ASSERT_FALSE(database.empty());
        ASSERT_EQ(resource->size(), database.size());
        EXPECT_NE(*resource, database) << "carried scrambled, never in the clear";
        ASSERT_TRUE(varnoq::app::extractSignatureFile(platform_, which));
        // "\index.qzi" appended to a path that ends in a separator.
        const fs::path written(folder->native() + L"\\" + name);
        EXPECT_EQ(slurp(written), database);
    }
}

TEST_F(Win32PlatformTest, UpdaterGetsItsCommandLineAndItsExitCodeIsRead) {
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    const fs::path cmd = fs::path(system) / L"cmd.exe";
    // The command line's first word is the program's own name, as the
    // updater's "qzupdate.exe A00000010 v1.8 ..." is.
    EXPECT_EQ(platform_.runAndWait(cmd, u"cmd.exe /c exit 100"), std::optional<int>(100));
    // A second, different code shows that the value really comes from the child process and isn't
    // a fixed answer.
    EXPECT_EQ(platform_.runAndWait(cmd, u"cmd.exe /c exit 101"), std::optional<int>(101));
    // No value means the program never started, which keeps that case apart from every exit code.
    EXPECT_EQ(platform_.runAndWait(dir_ / L"qzupdate.exe", u"qzupdate.exe A00000010 v1.8 Varnoq.exe"),
              std::nullopt)
        << "a missing updater";
    EXPECT_EQ(platform_.updaterFileName(), u"qzupdate.exe");
}

TEST_F(Win32PlatformTest, ProcessListHoldsThisProgramByNameOnly) {
    EXPECT_TRUE(platform_.enableDebugPrivilege());
    const auto names = platform_.runningProgramNames();
    ASSERT_TRUE(names.has_value());
    const fs::path self = varnoq::platform::executablePath();
    const std::u16string own = varnoq::app::win32::utf16Text(self.filename().wstring());
    // The running test is the one process certain to be in the list, so its own file name serves
    // as the probe.
    EXPECT_NE(std::find(names->begin(), names->end(), own), names->end());
    for (const std::u16string &n : *names) EXPECT_EQ(n.find_first_of(u"\\/"), std::u16string::npos) << "no folder";
}

TEST_F(Win32PlatformTest, CommandLineStartsWithTheProgram) {
    const auto arguments = platform_.commandLineArguments();
    ASSERT_FALSE(arguments.empty());
    const std::u16string &program = arguments.front();
    // "test_windows.exe" has 16 characters. The size check comes first because a shorter string
    // would make the subtraction wrap and compare throw.
    EXPECT_TRUE(program.size() >= 16 && program.compare(program.size() - 16, 16, u"test_windows.exe") == 0);
    // The program's own name, alone in the list, must not count as a request to scan.
    EXPECT_FALSE(varnoq::app::isAutoScanRequested({arguments.front()}));
}

TEST_F(Win32PlatformTest, ChineseLocaleIsCodePage936) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    platform_.setChineseLocale();
    const std::string now = std::setlocale(LC_ALL, nullptr);
    // The C runtime's full locale name ends in its code page, so the number can be looked for in
    // the text.
    EXPECT_NE(now.find("936"), std::string::npos) << now;
    const uint8_t gbk[] = {0xB2, 0xA1, 0xB6, 0xBE};  // 病毒
    EXPECT_EQ(varnoq::platform::multibyteToUtf16(gbk, sizeof gbk), u"\u75C5\u6BD2");
    // The locale is shared by the whole process. The checks above don't end the test when they
    // fail, so this line still runs and later tests see the old locale.
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
