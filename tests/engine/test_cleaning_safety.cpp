// Cleaning writes only into the file that was scanned, as it was scanned,
// and a failed write is never reported as a cleaned file: races with other
// writers driven by the reopen hook, write failures injected into the byte
// source, a crash after any write seen as the failure of the next one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#if __has_include(<fcntl.h>) && __has_include(<unistd.h>) && !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#define VARNOQ_TEST_HAS_OFD_LOCKS 1
#endif

#include "engine/probes/macro_removal.h"
#include "engine/scan_job.h"
#include "platform/platform.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

std::string infectedSource() {
    return "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " + std::string(kTestStringVbaSource) +
           "\r\nEnd Sub\r\n";
}

struct Cleanable {
    const char *label;
    std::function<std::vector<uint8_t>()> build;
    bool vbaProject;  // macros in a storage that cleaning detaches
};

const Cleanable kCleanable[] = {
    {"word_vba", [] { return wordVbaDocument(infectedSource()); }, true},
    {"excel_vba", [] { return excelVbaWorkbook(infectedSource()); }, true},
    {"word6", [] { return word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)); },
     false},
    {"book", [] { return excel5BookWorkbook(kTestStringBookStream); }, true},
    {"macro_sheet", [] { return excelMacroSheetWorkbook(kTestStringMacroSheet); }, false},
};

// Overwrites a file's bytes in place, as `cp new old` does: same inode.
// False when the system does not let another writer in.
bool rewriteInPlace(const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

class CleaningSafety : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(db_.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK); }

    struct Result {
        bool detected = false;
        bool cleaned = false;
        std::string failure;
    };
    // One cleaning scan of p through a job, with the hooks set up by `prepare`.
    Result clean(const fs::path &p, const std::function<void(ScanJob &)> &prepare = {}) {
        ScanJob job;
        job.document().rememberReadsForCleaning = true;
        EXPECT_EQ(job.document().openPath(p), ENGINE_OK);
        if (prepare) prepare(job);
        ScanContext context;
        char name[64] = {};
        context.nameOut = name;
        context.cleanRequested = 1;
        job.dispatch(db_, context);
        return Result{context.detected != 0, context.cleaned != 0, job.document().editFailure()};
    }
    bool infected(const fs::path &p) {
        ScanJob job;
        EXPECT_EQ(job.document().openPath(p), ENGINE_OK);
        ScanContext context;
        char name[64] = {};
        context.nameOut = name;
        job.dispatch(db_, context);
        return context.detected != 0;
    }
    static bool projectReachable(const fs::path &p) {
        CompoundFile f;
        EXPECT_EQ(f.openPath(p), 0);
        std::vector<DirectoryNode *> found;
        f.findAll(f.root(), u"dir", found);
        return !found.empty();
    }

    SignatureDatabase db_;
    TempFolder temp_;
};

TEST_F(CleaningSafety, AFileChangedBetweenScanAndCleaningIsNotWritten) {
    const std::vector<uint8_t> other = powerPointDocument("an ordinary presentation, with pictures");
    // Each returns false where the system does not allow that change while
    // the scan has the file open (Windows refuses a rename over it).
    struct Race {
        const char *what;
        std::function<bool(const fs::path &)> apply;
    };
    const Race races[] = {
        {"rewritten in place", [&](const fs::path &p) { return rewriteInPlace(p, other); }},
        {"replaced by a rename", [&](const fs::path &p) {
             writeFile(p.string() + ".new", other);
             std::error_code ec;
             fs::rename(p.string() + ".new", p, ec);
             return !ec;
         }},
        {"one byte changed, size kept", [&](const fs::path &p) {
             auto bytes = readFile(p);
             bytes[bytes.size() / 2] ^= 0x5A;
             return rewriteInPlace(p, bytes);
         }},
    };
    for (const Cleanable &c : kCleanable) {
        for (const Race &race : races) {
            SCOPED_TRACE(std::string(c.label) + ", " + race.what);
            const fs::path p = temp_ / (std::string(c.label) + ".doc");
            writeFile(p, c.build());
            std::vector<uint8_t> after;
            bool raced = false;
            const Result r = clean(p, [&](ScanJob &job) {
                job.document().beforeReopen = [&] {
                    raced = race.apply(p);
                    after = readFile(p);
                };
            });
            if (!raced) {
                fs::remove(p);
                continue;
            }
            EXPECT_TRUE(r.detected);
            EXPECT_FALSE(r.cleaned);
            EXPECT_EQ(r.failure, "the file changed during the scan");
            EXPECT_EQ(readFile(p), after) << "cleaning wrote into a file it had not scanned";
            fs::remove(p);
        }
    }
}

TEST_F(CleaningSafety, BytesChangedAfterTheChecksAreFoundBeforeAnythingIsWritten) {
    // The file is reopened and checked; another program then changes bytes
    // that the removal is about to overwrite (an advisory lock does not stop
    // it). Nothing of the removal may be written.
    const fs::path p = temp_ / "doc.doc";
    writeFile(p, wordVbaDocument(infectedSource()));
    ScanJob job;
    job.document().rememberReadsForCleaning = true;
    ASSERT_EQ(job.document().openPath(p), ENGINE_OK);
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    job.dispatch(db_, context);  // scan only
    ASSERT_EQ(context.detected, 1);
    ASSERT_TRUE(job.document().reopenForWriting());
    job.document().stageEdits();
    ASSERT_EQ(removeVbaProject(job.document(), job.finding().node), 0);
    // The first byte of the module's stream, wherever it lies in the file.
    auto bytes = readFile(p);
    const DirectoryNode *found = job.finding().node;
    const auto start = static_cast<int32_t>(found->start);
    const int64_t at = found->size < 4096 ? job.document().miniSectorOffset(start) : job.document().sectorOffset(start);
    ASSERT_GE(at, 0);
    bytes[static_cast<std::size_t>(at)] ^= 0xFF;
    if (!rewriteInPlace(p, bytes)) GTEST_SKIP() << "no other writer gets in while the file is being cleaned";
    EXPECT_FALSE(job.document().commitEdits());
    EXPECT_EQ(job.document().editFailure(), "the file changed during the scan");
    job.document().finishEditing();
    EXPECT_EQ(readFile(p), bytes);
}

#ifdef VARNOQ_TEST_HAS_OFD_LOCKS
TEST_F(CleaningSafety, AFileLockedByAnotherWriterIsNotCleaned) {
    const fs::path p = temp_ / "locked.doc";
    const auto doc = wordVbaDocument(infectedSource());
    writeFile(p, doc);
    const int other = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
    const Result r = clean(p);
    EXPECT_FALSE(r.cleaned);
    EXPECT_EQ(r.failure, "locked by another program");
    EXPECT_EQ(readFile(p), doc);
    ::close(other);
    EXPECT_TRUE(clean(p).cleaned) << "once the other writer is gone";
}
#endif

// Every write of a real cleaning fails in turn. The failure is reported
// with the system's text, nothing is written after it, and the document
// the earlier writes left is never one that reads clean while it still
// holds its project: what a crash right after write N - 1 leaves.
TEST_F(CleaningSafety, AFailedWriteIsReportedAndLeavesNoHalfCleanedDocument) {
    for (const Cleanable &c : kCleanable) {
        SCOPED_TRACE(c.label);
        const fs::path p = temp_ / (std::string(c.label) + ".doc");
        writeFile(p, c.build());
        uint64_t total = 0;
        const Result full = clean(p, [&](ScanJob &job) {
            job.document().source().writeFault = [&](uint64_t n) {
                total = n;
                return 0;
            };
        });
        ASSERT_TRUE(full.cleaned) << full.failure;
        ASSERT_GT(total, 0u);
        EXPECT_FALSE(infected(p));

        for (uint64_t failing = 1; failing <= total; ++failing) {
            SCOPED_TRACE("write " + std::to_string(failing) + " of " + std::to_string(total));
            writeFile(p, c.build());
            uint64_t last = 0;
            const Result r = clean(p, [&](ScanJob &job) {
                job.document().source().writeFault = [&](uint64_t n) {
                    last = n;
                    return n == failing ? EIO : 0;
                };
            });
            EXPECT_TRUE(r.detected);
            EXPECT_FALSE(r.cleaned);
            EXPECT_EQ(r.failure, std::generic_category().message(EIO));
            EXPECT_EQ(last, failing) << "a write was tried after one had failed";
            if (c.vbaProject && !infected(p)) {
                EXPECT_FALSE(projectReachable(p)) << "reads clean while its project is still linked";
            }
            if (infected(p)) {
                EXPECT_TRUE(clean(p).cleaned) << "a later cleaning finishes the job";
            }
        }
    }
}

TEST_F(CleaningSafety, ALaterPassFindsTheFileAsThePassBeforeLeftIt) {
    Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    engine.setFollowLinks(false);
    const fs::path p = temp_ / "doc.doc";
    writeFile(p, wordVbaDocument(infectedSource()));
    ScanResult r{};
    r.requestFlags = REQUEST_CLEAN;
    r.recordSize = sizeof r;
    ScanFileInfo first;
    ASSERT_EQ(engine.scanFile(p, r, 0, first), ENGINE_OK);
    ASSERT_EQ(r.cleaned, 1);
    ASSERT_TRUE(first.stamp);
    EXPECT_EQ(first.stamp, stampOf(p)) << "the stamp is the file as the cleaning left it";

    // Unchanged since: the next pass may clean (here nothing is left to).
    ScanFileInfo second;
    ASSERT_EQ(engine.scanFile(p, r, 0, second, *first.stamp), ENGINE_OK);
    EXPECT_EQ(second.notCleaned, "");

    // Replaced by another infected document since: not touched.
    const auto other = excelVbaWorkbook(infectedSource());
    writeFile(p.string() + ".new", other);
    fs::rename(p.string() + ".new", p);
    ScanFileInfo third;
    ASSERT_EQ(engine.scanFile(p, r, 0, third, *first.stamp), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.cleaned, 0);
    EXPECT_EQ(third.notCleaned, "the file changed during the scan");
    EXPECT_EQ(readFile(p), other);
}

}  // namespace
