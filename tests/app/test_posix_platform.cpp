// The Linux platform services: mountinfo roots, the private folder, the
// instance lock, listings without links, /proc names, the updater by
// posix_spawn, and the embedded signature images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/platform/posix/posix_platform.h"
#include "app/trovel_logic.h"
#include "platform/platform.h"
#include "signatures/embedded_signatures.h"
#include "varnoq/engine.hpp"

namespace varnoq::app::posix {
namespace {

namespace fs = std::filesystem;

// PosixPlatform without the Qt parts.
class TestPlatform : public PosixPlatform {
public:
    using PosixPlatform::PosixPlatform;
    // False reports that the file was not moved, so no test can put anything into the user's
    // trash.
    bool moveToTrash(const NativePath &) override { return false; }
    void openUrl(const std::u16string &) override {}
    void showMessage(std::u16string_view, std::u16string_view) override {}
};

class PosixFixture : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a folder that
    // was not made.
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "varnoq-posix-XXXXXX").native();
        // mkdtemp writes the chosen name over the X's in the string itself, so tmpl must be
        // writable and is the folder's path only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        runtime_ = dir_ / "runtime";
        // The state folder is only named here, not created, so the instance guard has to make it
        // and its parents.
        state_ = dir_ / "home" / ".local" / "state" / "varnoq";
        fs::create_directory(runtime_);
        // The mode is set explicitly because a folder made under a common umask is open to others,
        // and the platform passes over such a runtime folder.
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Each folder lies below dir_, which keeps the tests away from the user's real runtime and
    // state folders and lets TearDown remove everything at once.
    PosixPlatformOptions options() {
        PosixPlatformOptions o;
        o.runtimeFolder = runtime_;
        o.temporaryBase = dir_;
        o.stateFolder = state_;
        return o;
    }
    static void write(const fs::path &p, const std::string &bytes) {
        fs::create_directories(p.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the caller goes on.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    fs::path dir_, runtime_, state_;
};

TEST(MountInfo, LocalFileSystemsOnceSortedPseudoAndRemoteLeftOut) {
    const std::string text =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
        "24 23 0:23 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "25 1 0:5 / /dev rw - devtmpfs udev rw\n"
        "26 25 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
        "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 1 8:2 / /home rw,relatime shared:2 master:3 - ext4 /dev/sda2 rw\n"
        "31 1 8:3 / /mnt/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "32 1 0:40 / /net rw - nfs4 server:/x rw\n"
        "33 1 0:41 / /tmp rw - tmpfs tmpfs rw\n"
        "34 1 8:2 /shared /home rw - ext4 /dev/sda2 rw\n"  // shadowing mount: same point once
        "garbage line\n"
        "35 1 0:42 / /cg rw - cgroup2 cgroup2 rw\n";
    const std::vector<MountEntry> mounts = parseMountInfo(text);
    // Of the 13 lines only the garbage line is dropped. Parsing keeps pseudo and remote file
    // systems and the second /home: leaving them out is the work of selectScanRoots.
    ASSERT_EQ(mounts.size(), 12u);
    // Entries keep the order of the text, so index 7 is the eighth line. Mountinfo writes a blank
    // as octal \040, which has to be decoded before the path can be opened.
    EXPECT_EQ(mounts[7].mountPoint, fs::path("/mnt/My Disk"));
    EXPECT_EQ(mounts[7].fsType, "vfat");
    // The type alone does not decide: /tmp is a tmpfs and is kept, while the tmpfs mounts below
    // /dev and /sys are left out.
    EXPECT_EQ(selectScanRoots(mounts),
              (std::vector<fs::path>{"/", "/home", "/mnt/My Disk", "/tmp"}));
}

TEST_F(PosixFixture, PrivateFolderIsMadeTightenedAndNeverALink) {
    const fs::path made = dir_ / "made";
    ASSERT_EQ(ensurePrivateFolder(made), made);
    struct stat st {};
    // lstat looks at the name itself, so a link in place of the folder would show up as a link and
    // not as its target.
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path loose = dir_ / "loose";
    fs::create_directory(loose);
    fs::permissions(loose, fs::perms::all, fs::perm_options::replace);
    // A folder that is already there with mode 0777 is narrowed and accepted, not refused.
    EXPECT_EQ(ensurePrivateFolder(loose), loose);
    EXPECT_TRUE(isPrivateFolder(loose));

    const fs::path link = dir_ / "link";
    // The target is the private folder made above, so the refusal can only come from the link
    // itself.
    fs::create_directory_symlink(made, link);
    EXPECT_FALSE(ensurePrivateFolder(link).has_value());
    EXPECT_FALSE(isPrivateFolder(link));
    EXPECT_FALSE(ensurePrivateFolder("relative/folder").has_value());
}

TEST_F(PosixFixture, TemporaryFolderInTheRuntimeFolderOrAPerUserFallback) {
    TestPlatform p(options());
    EXPECT_EQ(p.temporaryFolder(), runtime_ / "varnoq");
    // A runtime folder others may enter is not used.
    fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
    TestPlatform q(options());
    const auto folder = q.temporaryFolder();
    ASSERT_TRUE(folder.has_value());
    // The effective user id in the name keeps the fallback folders of different users apart under
    // a shared base.
    EXPECT_EQ(*folder, dir_ / ("varnoq-" + std::to_string(::geteuid())));
    EXPECT_TRUE(isPrivateFolder(*folder));
}

TEST_F(PosixFixture, ATakenFallbackNameGivesAFreshPrivateFolderAndTheGuardStillHolds) {
    // Closing off the runtime folder forces the fallback, whose usual name is then occupied by the
    // link below.
    fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dir_ / ("varnoq-" + std::to_string(::geteuid())));
    // Declared outside the block because the path is checked again after the platform that owns
    // the folder is destroyed.
    fs::path made;
    {
        TestPlatform p(options());
        const auto folder = p.temporaryFolder();
        ASSERT_TRUE(folder.has_value());
        made = *folder;
        EXPECT_EQ(made.parent_path(), dir_);
        EXPECT_TRUE(isPrivateFolder(made));
        EXPECT_EQ(p.temporaryFolder(), folder);  // the same one for the index and the signatures
        EXPECT_EQ(p.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
        TestPlatform second(options());
        // The second platform is refused although the usual folder name is taken, because the lock
        // file lies in the state folder and not in the temporary one.
        EXPECT_EQ(second.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
        // The link's target stays empty, so nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    EXPECT_FALSE(fs::exists(made));  // an emptied one goes with the tool
}

TEST_F(PosixFixture, SecondInstanceGuardOfTheSameLogonIsRefused) {
    // Held by pointer so that the test can destroy it midway and so release the lock while the
    // other platforms live on.
    auto first = std::make_unique<TestPlatform>(options());
    EXPECT_EQ(first->acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
    EXPECT_TRUE(fs::exists(state_ / "NoRepeat.lock")) << "the state folder and those above it are made";
    struct stat st {};
    ASSERT_EQ(::lstat(state_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Whatever the runtime folder: the lock's path is fixed.
    PosixPlatformOptions noRuntime = options();
    noRuntime.runtimeFolder = dir_ / "not-there";
    TestPlatform elsewhere(noRuntime);
    // All platforms here share one process, so the lock has to conflict between two opens of the
    // file. A classic fcntl record lock belongs to the process and would not refuse the second
    // one.
    EXPECT_EQ(elsewhere.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
    TestPlatform second(options());
    EXPECT_EQ(second.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
    // The lock is close-on-exec: an updater started later cannot keep it.
    first.reset();
    TestPlatform third(options());
    EXPECT_EQ(third.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
}

TEST_F(PosixFixture, ListingReportsLinksAsSkippedAndNeverFollowsThem) {
    const fs::path root = dir_ / "root";
    write(root / "file.doc", "x");
    fs::create_directory(root / "sub");
    fs::create_symlink(root / "file.doc", root / "file-link");
    // This link leads to the parent of root, so a walk that followed it would come back to root
    // without end.
    fs::create_directory_symlink(dir_, root / "dir-link");
    // Nobody writes to this pipe, so opening it for reading in the usual way would block. The
    // listing has to find the kind without opening the entry.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    TestPlatform p(options());
    auto listing = p.openListing(root);
    ASSERT_NE(listing, nullptr);
    // Entries are collected by name because a directory gives them in no fixed order.
    std::map<std::string, EntryKind> kinds;
    FolderEntry e;
    while (listing->next(e)) kinds[e.name.native()] = e.kind;
    EXPECT_EQ(kinds["file.doc"], EntryKind::File);
    EXPECT_EQ(kinds["sub"], EntryKind::Folder);
    EXPECT_EQ(kinds["file-link"], EntryKind::Skipped);
    EXPECT_EQ(kinds["dir-link"], EntryKind::Skipped);
    EXPECT_EQ(kinds["fifo"], EntryKind::File);
    EXPECT_EQ(p.openListing(root / "dir-link"), nullptr);  // a link as a folder is not opened
    EXPECT_EQ(p.openListing(root / "missing"), nullptr);
}

TEST_F(PosixFixture, ProcessNamesFromCommAndTheFirstArgumentsBaseName) {
    const fs::path proc = dir_ / "proc";
    write(proc / "1" / "comm", "systemd\n");
    // The length is given because the text holds null bytes: 10 + 1 + 6 + 1 = 18. Without it the
    // string would end after /sbin/init.
    write(proc / "1" / "cmdline", std::string("/sbin/init\0splash\0", 18));
    // Office under Wine: comm is the loader's, the argument is the program.
    write(proc / "42" / "comm", "wine-preloader\n");
    // The base name has to be cut at the backslash here, not only at the slash, to get
    // WINWORD.EXE.
    write(proc / "42" / "cmdline", std::string("C:\\Program Files\\Microsoft Office\\WINWORD.EXE\0/n\0", 50));
    // Only folders named by a number are processes, so this entry must add no name.
    write(proc / "self" / "comm", "ignored\n");
    PosixPlatformOptions o = options();
    o.procRoot = proc;
    TestPlatform p(o);
    const auto names = p.runningProgramNames();
    ASSERT_TRUE(names.has_value());
    std::vector<std::u16string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    // Each process gives two names, one from comm without its newline and one from its first
    // argument. Capitals sort before small letters, which puts WINWORD.EXE first.
    EXPECT_EQ(sorted, (std::vector<std::u16string>{u"WINWORD.EXE", u"init", u"systemd", u"wine-preloader"}));
    EXPECT_EQ(isOfficeRunning(p), 1);
    o.procRoot = dir_ / "no-proc";
    TestPlatform q(o);
    EXPECT_FALSE(q.runningProgramNames().has_value());
    EXPECT_EQ(isOfficeRunning(q), 0);
}

TEST_F(PosixFixture, UpdaterBesideTheToolGetsTheSameArgumentsAndItsExitCodeIsRead) {
    const fs::path tool = dir_ / "bin" / "varnoq";
    // An empty file will do: the tool is never run, only its folder is used to find the updater.
    write(tool, "");
    const fs::path args = dir_ / "args.txt";
    const fs::path updater = dir_ / "bin" / "qzupdate";
    // The script writes its own path and each argument on a line of its own, then exits with the
    // number read from the code file. One script can thus serve all three codes, and each run
    // overwrites the arguments of the run before.
    write(updater, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '" + args.native() +
                       "'\nexit \"$(cat '" + (dir_ / "code").native() + "')\"\n");
    // posix_spawn can start the script only if it has the execute right, which a newly written
    // file lacks.
    fs::permissions(updater, fs::perms::owner_all, fs::perm_options::replace);
    PosixPlatformOptions o = options();
    o.executable = tool;
    TestPlatform p(o);
    // 7 has no meaning to the tool, yet it must reach g_updaterExitCode unchanged like the other
    // two: the code is judged later, not here.
    for (int code : {100, 101, 7}) {
        write(dir_ / "code", std::to_string(code));
        ASSERT_TRUE(runUpdater(p));
        EXPECT_EQ(g_updaterExitCode.load(), code);
    }
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // $0 is the path the shell was run with; the rest are the arguments.
    EXPECT_EQ(lines, (std::vector<std::string>{updater.native(), "A00000010", "v1.8", "varnoq"}));
    fs::remove(updater);
    EXPECT_FALSE(runUpdater(p));
}

TEST(SplitCommandLine, BlanksSeparateAnUnquotedName) {
    EXPECT_EQ(splitCommandLine(u"qzupdate.exe A00000010 v1.8 My Tool"),
              (std::vector<std::string>{"qzupdate.exe", "A00000010", "v1.8", "My", "Tool"}));
    // A run of blanks or tabs counts as one separator, and those at either end give no empty
    // arguments.
    EXPECT_EQ(splitCommandLine(u"  a\t\tb  "), (std::vector<std::string>{"a", "b"}));
}

// The images linked into the executable are the built database, scrambled
// with the key the logic descrambles with.
TEST_F(PosixFixture, EmbeddedImagesUnpackToTheBuiltDatabaseAndLoad) {
    // A different key on either side would turn the descrambled images into garbage, so this is
    // checked before anything is unpacked.
    EXPECT_EQ(embedded::resourceKey(), resourceKey());
    TestPlatform p(options());
    ASSERT_TRUE(extractSignatureFile(p, SignatureFile::Index));
    ASSERT_TRUE(extractSignatureFile(p, SignatureFile::Signatures));
    const fs::path temp = *p.temporaryFolder();
    auto read = [](const fs::path &f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(temp / "index.qzi"), read(fs::path(VARNOQ_BIN_DIR) / "qz3" / "qz100031.qzi"));
    EXPECT_EQ(read(temp / "sig.qzr"), read(fs::path(VARNOQ_BIN_DIR) / "qz3" / "qz100031.qzr"));
    struct stat st {};
    ASSERT_EQ(::stat((temp / "index.qzi").c_str(), &st), 0);
    // The mask 077 keeps the rights of group and others: mode 0600 gives 0, while 0644 would give
    // 044.
    EXPECT_EQ(st.st_mode & 077, 0u);

    ProcessEngineCalls engine;
    // The engine is shared by the whole process, so anything loaded before is dropped first.
    // Otherwise isLoaded below could be true without these files.
    engine.unload();
    ASSERT_TRUE(loadOrRemoveSignatureFiles(p, engine, true));
    EXPECT_TRUE(processEngine().isLoaded());
    EXPECT_GT(processEngine().recordCount(), 0u);
    // True loads the two unpacked files and false removes them, so this call has to come after the
    // load. Repeated below, it fails because the files are gone.
    ASSERT_TRUE(loadOrRemoveSignatureFiles(p, engine, false));
    EXPECT_FALSE(fs::exists(temp / "index.qzi"));
    EXPECT_FALSE(fs::exists(temp / "sig.qzr"));
    EXPECT_FALSE(loadOrRemoveSignatureFiles(p, engine, false));
    // Leaves the shared engine empty for tests that run later in the same process.
    engine.unload();
}

}  // namespace
}  // namespace varnoq::app::posix
