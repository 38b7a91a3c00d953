// The desktop tool's files and walk on Linux, as another user of the same
// machine could try to steer them: planted files and links in a shared
// temporary folder, the instance lock, links and mounts in the walk, and
// files that change or vanish while the walk goes on. The real platform
// services and the real engine (loaded with the test signatures) are used;
// every root, folder and mount table is injected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/posix/posix_platform.h"
#include "app/texts.h"
#include "app/trovel_logic.h"
#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "testing/signature_writer.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"

namespace varnoq::app::posix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using Bytes = std::vector<uint8_t>;

// PosixPlatform with the Qt parts replaced: moves to the trash are recorded.
class TestPlatform : public PosixPlatform {
public:
    using PosixPlatform::PosixPlatform;
    bool moveToTrash(const NativePath &path) override {
        std::lock_guard<std::mutex> lock(mutex);
        trashed.push_back(path);
        return true;
    }
    void openUrl(const std::u16string &) override {}
    void showMessage(std::u16string_view, std::u16string_view) override {}
    std::mutex mutex;
    std::vector<NativePath> trashed;
};

// A main window that shows nothing; the worker's current file can trigger
// a change of the tree (the moment just before the file is scanned).
class QuietView : public MainWindowView {
public:
    void appendAboutMenuItem(std::u16string_view) override {}
    StatementResult showStatementDialog() override { return StatementResult::Continue; }
    void setupResultList(std::span<const ColumnSpec>) override {}
    void clearResultRows() override {}
    void showAboutDialog() override {}
    void setAboutCaption(std::u16string_view) override {}
    bool drawAboutFrame(int) override { return true; }
    void stopBlinkTimer() override {}
    void serveWindowUntil(const std::function<bool()> &done) override {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int addResultRow(std::u16string_view, std::u16string_view, std::u16string_view path) override {
        std::lock_guard<std::mutex> lock(mutex);
        rows.emplace_back(path);
        return static_cast<int>(rows.size()) - 1;
    }
    void setCurrentFile(std::u16string_view text) override {
        if (beforeScan) beforeScan(platform::fromUtf16(text));
    }
    void setStatus(std::u16string_view) override {}
    void enableScan(bool) override {}
    void enableStop(bool) override {}
    void showMessageBox(std::u16string_view, std::u16string_view) override {}
    void startBlinkTimer() override {}

    std::function<void(const fs::path &)> beforeScan;
    std::mutex mutex;
    std::vector<std::u16string> rows;
};

// The real engine with the test signatures; every path it is asked to scan
// is recorded.
class RecordingEngine : public EngineCalls {
public:
    RecordingEngine() {
        test::SignatureDatabaseWriter w;
        w.addPattern(SignatureGroup::VbaModuleSource, "VarnoqTest.VbaSource", test::kTestStringVbaSource);
        w.addPattern(SignatureGroup::PowerPointStorage, "VarnoqTest.Storage", test::kTestStringPowerPoint);
        const sigfile::Images images = w.images();
        EXPECT_EQ(loadFromMemory(engine_, images.index.data(), images.index.size(), images.signatures.data(),
                                 images.signatures.size()),
                  ENGINE_OK);
    }
    int32_t loadFiles(const fs::path &, const fs::path &) override { return ENGINE_OK; }
    int32_t scanFile(const fs::path &path, ScanResult &result, uint32_t flags,
                     const std::atomic<bool> *cancel) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scanned_.push_back(path);
        }
        ScanLimits limits;
        limits.cancel = cancel;
        ScanFileInfo info;
        return engine_.scanFile(path, result, flags, limits, info);
    }
    int32_t unload() override { return ENGINE_OK; }
    std::multiset<fs::path> scanned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {scanned_.begin(), scanned_.end()};
    }

private:
    Engine engine_;
    std::mutex mutex_;
    std::vector<fs::path> scanned_;
};

std::string infectedSource() {
    return "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n    ' " + std::string(test::kTestStringVbaSource) +
           "\r\nEnd Sub\r\n";
}
Bytes infectedDocument() { return test::wordVbaDocument(infectedSource()); }
Bytes uncleanableDocument() { return test::powerPointDocument(test::kTestStringPowerPoint); }

class AppSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "varnoq-security-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // A shared temporary folder like /tmp: everyone may create entries.
        shared_ = dir_ / "shared";
        fs::create_directory(shared_);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        private_ = dir_ / "runtime";
        fs::create_directory(private_);
        fs::permissions(private_, fs::perms::owner_all, fs::perm_options::replace);
        outside_ = dir_ / "outside";
        fs::create_directory(outside_);
        root_ = dir_ / "root";
        fs::create_directory(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // No usable runtime folder: the shared one is not private, so the
    // per-user folder in the shared temporary folder is what remains.
    PosixPlatformOptions sharedOnly() const {
        PosixPlatformOptions o;
        o.runtimeFolder = shared_;
        o.temporaryBase = shared_;
        o.stateFolder = stateFolder();
        return o;
    }
    PosixPlatformOptions walkOptions(std::vector<NativePath> roots) const {
        PosixPlatformOptions o;
        o.runtimeFolder = private_;
        o.temporaryBase = private_;
        o.stateFolder = stateFolder();
        o.roots = std::move(roots);
        return o;
    }
    // The user's own state folder ($XDG_STATE_HOME/varnoq), where the lock is.
    fs::path stateFolder() const { return dir_ / "home" / ".local" / "state" / "varnoq"; }
    fs::path perUserFolder() const { return shared_ / ("varnoq-" + std::to_string(::geteuid())); }

    // A whole scan over the platform's roots, as the Scan button runs it.
    void walk(TestPlatform &platform) {
        MainWindowLogic window(view_, platform, engine_);
        window.scanCommand();
        window.waitForWorkers();
        window.onDestroy();
    }

    fs::path dir_, shared_, private_, outside_, root_;
    QuietView view_;
    RecordingEngine engine_;
};

// ---- the private temporary folder ----

TEST_F(AppSecurity, TemporaryFolderIsMadePrivateInTheSharedFolderAndTheSignatureFilesGoThere) {
    TestPlatform platform(sharedOnly());
    const auto folder = platform.temporaryFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, perUserFolder());
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const auto index = signatureFilePath(platform, SignatureFile::Index);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->parent_path(), *folder);
}

// What another user can plant under the per-user folder's name in the
// shared folder: a link to a folder of theirs, a link to a file, a plain
// file. None is used, nothing is written through it, nothing is read
// from it; the tool takes a fresh private folder of its own instead.
struct Planted {
    const char *name;
    std::function<void(const fs::path &planted, const fs::path &theirs)> plant;
};

class PlantedInSharedFolder : public AppSecurity, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedInSharedFolder, IsNeverUsedFollowedOrWrittenThrough) {
    const fs::path theirs = outside_ / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0777);
    // Signature files of theirs, waiting to be loaded "from an earlier run".
    writeFile(theirs / "index.qzi", Bytes{1, 2, 3});
    writeFile(theirs / "sig.qzr", Bytes{4, 5, 6});
    GetParam().plant(perUserFolder(), theirs);

    TestPlatform platform(sharedOnly());
    const auto folder = platform.temporaryFolder();
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, perUserFolder());
    EXPECT_EQ(folder->parent_path(), shared_);
    EXPECT_TRUE(isPrivateFolder(*folder));
    const auto index = signatureFilePath(platform, SignatureFile::Index);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->parent_path(), *folder);

    // The start-up's load finds no files in the fresh folder, so nothing of
    // theirs is loaded; the shutdown removes nothing of theirs.
    struct NoLoad : EngineCalls {
        int32_t loadFiles(const fs::path &, const fs::path &) override {
            ++loads;
            return ENGINE_OK;
        }
        int32_t scanFile(const fs::path &, ScanResult &, uint32_t, const std::atomic<bool> *) override {
            return ENGINE_OK;
        }
        int32_t unload() override { return ENGINE_OK; }
        int loads = 0;
    } engine;
    EXPECT_FALSE(loadOrRemoveSignatureFiles(platform, engine, true));
    EXPECT_FALSE(loadOrRemoveSignatureFiles(platform, engine, false));
    EXPECT_EQ(engine.loads, 0);
    // What is unpacked goes to the fresh folder only.
    const uint8_t bytes[] = {7, 8};
    ASSERT_TRUE(platform.writeWholeFile(*index, bytes, sizeof bytes));
    EXPECT_EQ(readFile(*index), (Bytes{7, 8}));
    ASSERT_TRUE(platform.removeFile(*index));
    EXPECT_EQ(readFile(theirs / "index.qzi"), (Bytes{1, 2, 3}));
    EXPECT_EQ(readFile(theirs / "sig.qzr"), (Bytes{4, 5, 6}));
    // The instance lock does not go there either.
    EXPECT_NE(platform.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
    EXPECT_FALSE(fs::exists(theirs / "NoRepeat.lock"));
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs, ec), fs::directory_iterator()), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedInSharedFolder,
    ::testing::Values(
        Planted{"LinkToTheirFolder", [](const fs::path &p, const fs::path &theirs) { fs::create_directory_symlink(theirs, p); }},
        Planted{"LinkToTheirFile", [](const fs::path &p, const fs::path &theirs) { fs::create_symlink(theirs / "index.qzi", p); }},
        Planted{"DanglingLink", [](const fs::path &p, const fs::path &theirs) { fs::create_symlink(theirs / "later", p); }},
        Planted{"PlainFile", [](const fs::path &p, const fs::path &) { writeFile(p, Bytes{9}); }}),
    [](const ::testing::TestParamInfo<Planted> &p) { return std::string(p.param.name); });

TEST_F(AppSecurity, PerUserFolderOfAnotherOwnerIsNeverUsed) {
    // Needs a second user to own the planted folder: only root can make one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder owned by another user";
    fs::create_directory(perUserFolder());
    ASSERT_EQ(::chmod(perUserFolder().c_str(), 0700), 0);
    ASSERT_EQ(::chown(perUserFolder().c_str(), 65534, 65534), 0);
    TestPlatform platform(sharedOnly());
    const auto folder = platform.temporaryFolder();
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, perUserFolder());
    extractSignatureFile(platform, SignatureFile::Index);
    EXPECT_TRUE(fs::is_empty(perUserFolder()));
}

TEST_F(AppSecurity, OwnFolderLeftOpenByAnEarlierRunIsClosedBeforeUse) {
    fs::create_directory(perUserFolder());
    ASSERT_EQ(::chmod(perUserFolder().c_str(), 0777), 0);
    TestPlatform platform(sharedOnly());
    ASSERT_TRUE(platform.temporaryFolder());
    struct stat st {};
    ASSERT_EQ(::lstat(perUserFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppSecurity, SignatureFilePlantedAsALinkInTheFolderIsNotWrittenThrough) {
    // The per-user folder is the user's own; a link in it (left by anything
    // that could write there) must not carry the unpacked bytes elsewhere.
    TestPlatform platform(sharedOnly());
    const auto index = signatureFilePath(platform, SignatureFile::Index);
    ASSERT_TRUE(index);
    const fs::path victim = outside_ / "victim.doc";
    writeFile(victim, Bytes{7, 7, 7});
    fs::create_symlink(victim, *index);
    const Bytes bytes{1, 2, 3, 4};
    EXPECT_FALSE(platform.writeWholeFile(*index, bytes.data(), bytes.size()));
    EXPECT_EQ(readFile(victim), (Bytes{7, 7, 7}));
}

// ---- the instance lock ----

TEST_F(AppSecurity, LockPlantedInASharedRuntimeFolderIsNotUsedOrFollowed) {
    // $XDG_RUNTIME_DIR pointing at a shared folder, with a lock file of the
    // same name planted as a link to someone's file.
    const fs::path victim = outside_ / "victim";
    writeFile(victim, Bytes{5, 5});
    fs::create_symlink(victim, shared_ / "NoRepeat.lock");
    TestPlatform platform(sharedOnly());
    EXPECT_EQ(platform.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
    EXPECT_TRUE(fs::exists(stateFolder() / "NoRepeat.lock"));
    EXPECT_EQ(readFile(victim), (Bytes{5, 5}));
    EXPECT_TRUE(fs::is_symlink(shared_ / "NoRepeat.lock"));
}

// Another user plants the shared fallback name (mode 0777) and there is no
// runtime folder: the lock in the user's own state folder still keeps a
// second instance out. A state folder that is not the user's own gives no
// lock, and the tool says so and ends.
TEST_F(AppSecurity, AFolderPlantedByAnotherUserNeitherLetsTwoInstancesRunNorSilencesTheTool) {
    fs::create_directory(perUserFolder());
    ASSERT_EQ(::chmod(perUserFolder().c_str(), 0777), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(perUserFolder().c_str(), 65534, 65534), 0);
    }
    TestPlatform first(sharedOnly());
    EXPECT_EQ(first.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
    TestPlatform second(sharedOnly());
    EXPECT_EQ(second.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
    EXPECT_FALSE(fs::exists(perUserFolder() / "NoRepeat.lock"));

    struct StateFolderPlant {
        const char *what;
        std::function<void(const fs::path &)> plant;
    };
    const StateFolderPlant plants[] = {
        {"a link to a folder of theirs", [&](const fs::path &p) { fs::create_directory_symlink(shared_, p); }},
        {"a plain file", [&](const fs::path &p) { writeFile(p, Bytes{1}); }},
    };
    for (const StateFolderPlant &planted : plants) {
        SCOPED_TRACE(planted.what);
        PosixPlatformOptions o = sharedOnly();
        o.stateFolder = dir_ / planted.what;
        planted.plant(*o.stateFolder);
        struct Shown : TestPlatform {
            using TestPlatform::TestPlatform;
            void showMessage(std::u16string_view caption, std::u16string_view text) override {
                shown = std::u16string(caption) + u":" + std::u16string(text);
            }
            std::u16string shown;
        } platform(o);
        bool ran = false;
        EXPECT_EQ(runApplication(platform, [&] { ran = true; }), 0);
        EXPECT_FALSE(ran) << "ran without an instance guard";
        EXPECT_EQ(platform.shown, std::u16string(text::kHintCaption) + u":" + std::u16string(text::kNoInstanceGuard));
    }
}

TEST_F(AppSecurity, LockIsHeldAcrossProcessesAndReleasedWhenItsProcessEnds) {
    int go[2], held[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(held), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TestPlatform other(walkOptions({}));
        const char answer = other.acquireInstanceGuard(u"NoRepeat") == InstanceGuard::Acquired ? 'y' : 'n';
        (void)!::write(held[1], &answer, 1);
        char c;
        (void)!::read(go[0], &c, 1);  // holds the lock until told
        std::_Exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(held[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    {
        TestPlatform second(walkOptions({}));
        EXPECT_EQ(second.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::AlreadyRunning);
    }
    (void)!::write(go[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    TestPlatform third(walkOptions({}));
    EXPECT_EQ(third.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
    for (int fd : {go[0], go[1], held[0], held[1]}) ::close(fd);
}

TEST_F(AppSecurity, UpdaterDoesNotInheritTheLock) {
    TestPlatform platform(walkOptions({}));
    ASSERT_EQ(platform.acquireInstanceGuard(u"NoRepeat"), InstanceGuard::Acquired);
    // A stand-in updater that lists what its descriptors lead to.
    const fs::path script = dir_ / "updater.sh";
    const fs::path listing = dir_ / "descriptors.txt";
    {
        std::ofstream s(script);
        s << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " << listing.native() << "\nexit 0\n";
    }
    const auto code = platform.runAndWait("/bin/sh", platform::toUtf16("sh " + script.native()));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::ifstream in(listing);
    std::string line;
    std::vector<std::string> targets;
    while (std::getline(in, line)) targets.push_back(line);
    EXPECT_FALSE(targets.empty());
    for (const std::string &t : targets) EXPECT_EQ(t.find("NoRepeat.lock"), std::string::npos) << t;
}

// ---- the walk ----

TEST_F(AppSecurity, WalkNeverFollowsLinksOutOfTheRootsOrRoundInLoops) {
    writeFile(root_ / "a.doc", infectedDocument());
    fs::create_directory(root_ / "sub");
    writeFile(root_ / "sub" / "b.doc", infectedDocument());
    const Bytes outsideBytes = infectedDocument();
    writeFile(outside_ / "c.doc", outsideBytes);
    writeFile(outside_ / "d.ppt", uncleanableDocument());
    const Bytes outsidePpt = readFile(outside_ / "d.ppt");
    fs::create_directory_symlink(outside_, root_ / "to-outside");
    fs::create_symlink(outside_ / "c.doc", root_ / "c-link.doc");
    fs::create_symlink(outside_ / "d.ppt", root_ / "sub" / "d-link.ppt");
    fs::create_directory_symlink(root_, root_ / "sub" / "loop");
    fs::create_directory_symlink("..", root_ / "sub" / "up");

    TestPlatform platform(walkOptions({root_}));
    walk(platform);
    EXPECT_EQ(engine_.scanned(), (std::multiset<fs::path>{root_ / "a.doc", root_ / "a.doc", root_ / "sub" / "b.doc",
                                                          root_ / "sub" / "b.doc"}));
    EXPECT_EQ(readFile(outside_ / "c.doc"), outsideBytes);
    EXPECT_EQ(readFile(outside_ / "d.ppt"), outsidePpt);
    EXPECT_TRUE(platform.trashed.empty());
    EXPECT_EQ(view_.rows.size(), 2u);
}

TEST_F(AppSecurity, WalkStaysOnItsMountsAndWalksEachRootOnce) {
    // A mount table: the root, a pseudo file system mounted inside it (never
    // walked), and a second local file system inside it (walked as a root
    // of its own, not again from its parent).
    fs::create_directory(root_ / "proc");
    writeFile(root_ / "proc" / "p.doc", infectedDocument());
    fs::create_directory(root_ / "data");
    writeFile(root_ / "data" / "d.doc", infectedDocument());
    writeFile(root_ / "r.doc", infectedDocument());
    const fs::path table = dir_ / "mountinfo";
    {
        std::ofstream m(table);
        m << "22 1 8:1 / " << root_.native() << " rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          << "23 22 0:5 / " << (root_ / "proc").native() << " rw,nosuid - proc proc rw\n"
          << "24 22 8:2 / " << (root_ / "data").native() << " rw,relatime shared:2 - ext4 /dev/sda2 rw\n";
    }
    PosixPlatformOptions o = walkOptions({});
    o.roots.reset();
    o.mountInfo = table;
    TestPlatform platform(o);
    walk(platform);
    const auto scanned = engine_.scanned();
    EXPECT_EQ(scanned.count(root_ / "proc" / "p.doc"), 0u);
    EXPECT_EQ(scanned.count(root_ / "data" / "d.doc"), 2u);  // one file, its scan and its re-scan
    EXPECT_EQ(scanned.count(root_ / "r.doc"), 2u);
    EXPECT_EQ(scanned.size(), 4u);
}

// What can happen to an entry of a folder between the listing and the scan:
// it vanishes, it becomes a link out of the roots, it is cut short, it
// becomes a FIFO. None leads the walk or the cleaner out of the roots, and
// none stops the walk.
struct Change {
    const char *name;
    // Applied when the worker reaches `trigger` (just before scanning it),
    // to `target` (a later entry, or the trigger itself).
    std::function<void(const fs::path &target, const fs::path &outside)> apply;
    bool onTrigger;  // the change hits the file about to be scanned
};

class ChangedDuringTheWalk : public AppSecurity, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangedDuringTheWalk, NeitherStopsTheWalkNorLeadsOutOfTheRoots) {
    // Listing order is the file system's: put the trigger in a folder of its
    // own that is listed, and the targets in a folder walked after it.
    for (const char *folder : {"first", "later"}) fs::create_directory(root_ / folder);
    writeFile(root_ / "first" / "trigger.doc", Bytes(600, 0));
    writeFile(root_ / "later" / "target.doc", infectedDocument());
    writeFile(root_ / "later" / "after.doc", infectedDocument());
    fs::create_directory(root_ / "later" / "sub");
    writeFile(root_ / "later" / "sub" / "deep.doc", infectedDocument());
    const Bytes outsideBytes = infectedDocument();
    writeFile(outside_ / "victim.doc", outsideBytes);
    const Change &c = GetParam();
    const fs::path target = c.onTrigger ? root_ / "first" / "trigger.doc" : root_ / "later" / "target.doc";
    bool done = false;
    view_.beforeScan = [&](const fs::path &file) {
        if (done || file.filename() != "trigger.doc") return;
        done = true;
        c.apply(target, outside_);
    };
    // Walk "first" before "later" by making them roots in that order.
    TestPlatform platform(walkOptions({root_ / "first", root_ / "later"}));
    walk(platform);
    EXPECT_TRUE(done);
    EXPECT_EQ(readFile(outside_ / "victim.doc"), outsideBytes);
    const auto scanned = engine_.scanned();
    EXPECT_EQ(scanned.count(outside_ / "victim.doc"), 0u);
    // The walk went on to the entries after the change.
    EXPECT_GE(scanned.count(root_ / "later" / "after.doc"), 1u);
    for (const fs::path &p : platform.trashed) EXPECT_NE(p.parent_path(), outside_);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedDuringTheWalk,
    ::testing::Values(
        Change{"LaterFileVanishes", [](const fs::path &doc, const fs::path &) { fs::remove(doc); }, false},
        Change{"LaterFolderVanishes",
               [](const fs::path &doc, const fs::path &) { fs::remove_all(doc.parent_path() / "sub"); }, false},
        Change{"LaterFolderBecomesALinkOut",
               [](const fs::path &doc, const fs::path &outside) {
                   fs::remove_all(doc.parent_path() / "sub");
                   fs::create_directory_symlink(outside, doc.parent_path() / "sub");
               },
               false},
        Change{"LaterFileBecomesALinkOut",
               [](const fs::path &doc, const fs::path &outside) {
                   fs::remove(doc);
                   fs::create_symlink(outside / "victim.doc", doc);
               },
               false},
        Change{"LaterFileIsCutShort", [](const fs::path &doc, const fs::path &) { fs::resize_file(doc, 700); }, false},
        Change{"LaterFileBecomesAFifo",
               [](const fs::path &doc, const fs::path &) {
                   fs::remove(doc);
                   ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
               },
               false},
        Change{"FileAboutToBeScannedVanishes", [](const fs::path &doc, const fs::path &) { fs::remove(doc); }, true}),
    [](const ::testing::TestParamInfo<Change> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnoq::app::posix
