// The damage sweep: OLE2 documents of the corpus, cut at several points and
// with seeded random byte changes, scanned and cleaned on a copy in a
// temporary folder with a database whose entries match every span (so the
// cleaner of whatever kind a document reaches runs on the damaged file).
// Nothing may crash or trip a sanitizer, a file never grows, nothing beside
// the file is written, and each file's scan, cleaning and re-scans finish
// well within a generous bound. The worst time is measured and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "testing/signature_writer.h"
#include "varnoq/engine.hpp"
#include "varnoq/varnoq.h"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using namespace varnoq;
using namespace varnoq::test;

namespace {

// Sample and shape of the sweep: a fixed seed, every k-th OLE2 document
// (at most kDocuments of them), each in up to 11 damaged forms plus the
// original. Split into shards so ctest can run them side by side.
constexpr uint32_t kSeed = 0x5EED2024;
constexpr std::size_t kDocuments = 400;
constexpr int kShards = 4;
constexpr std::size_t kMaxDocumentSize = 4u << 20;  // bigger files only slow the sweep
// Hang bound per damaged file (scan with cleaning, two re-scans, a memory
// scan), generous for ASan on a slow machine; the measured worst is printed.
constexpr double kBoundSeconds = 10.0;
// The worker re-scans a cleaned file; with a database that matches every
// span each re-scan finds and cleans again, so two are enough to run the
// cleaners on already-cleaned, damaged files.
constexpr int kRescans = 2;

using Bytes = std::vector<uint8_t>;

struct Damaged {
    std::string how;
    Bytes bytes;
};

uint32_t pick(std::mt19937 &rng, uint32_t below) {
    return below == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, below - 1)(rng);
}

// Values that steer readers: chain ends, free, FAT/DIFAT markers, self and
// near links, huge numbers.
uint32_t nastyValue(std::mt19937 &rng, uint32_t near) {
    const uint32_t values[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0, 1, near, near + 1,
                               0x7FFFFFFF, 0x80000000, 199999, 200000, 9999, 10000, static_cast<uint32_t>(rng())};
    return values[pick(rng, static_cast<uint32_t>(std::size(values)))];
}

void put32(Bytes &b, std::size_t at, uint32_t v) { storeLe32(b.data(), b.size(), at, v); }

// The sector number a header field names, as a file offset, or 0.
std::size_t sectorAt(const Bytes &b, std::size_t headerField) {
    uint32_t n = 0;
    if (!loadLe32(b.data(), b.size(), headerField, n) || n >= 0xFFFFFFFA) return 0;
    const uint64_t at = 512 + uint64_t{n} * 512;
    return at + 512 <= b.size() ? static_cast<std::size_t>(at) : 0;
}

// Offsets of 128-byte slots that look like directory entries (MS-CFB
// 2.6.1: an even name length up to 64, type 1, 2 or 5), anywhere in the file.
std::vector<std::size_t> directoryEntries(const Bytes &b) {
    std::vector<std::size_t> out;
    for (std::size_t at = 512; at + 128 <= b.size(); at += 128) {
        const uint16_t nameLength = le16(b.data() + at + 0x40);
        const uint8_t type = b[at + 0x42];
        if (nameLength >= 2 && nameLength <= 64 && nameLength % 2 == 0 && (type == 1 || type == 2 || type == 5))
            out.push_back(at);
    }
    return out;
}

// Writes `count` steering values into the 128 links of the table sector at `at`.
void damageLinks(Damaged &d, std::size_t at, int count, std::mt19937 &rng) {
    for (int i = 0; i < count; ++i) {
        const uint32_t slot = pick(rng, 128);
        const uint32_t v = nastyValue(rng, slot > 0 ? slot - 1 : 0);
        put32(d.bytes, at + 4 * slot, v);
        d.how += " [" + std::to_string(slot) + "]=" + std::to_string(v);
    }
}

std::vector<Damaged> damagedForms(const Bytes &original, std::mt19937 &rng) {
    std::vector<Damaged> out;
    const uint32_t size = static_cast<uint32_t>(original.size());
    auto cut = [&](const std::string &how, uint32_t at) {
        out.push_back({how + " " + std::to_string(at), Bytes(original.begin(), original.begin() + std::min(at, size))});
    };
    out.push_back({"original", original});
    // Cut anywhere, at a sector boundary near the end, in half.
    cut("cut at", 512 + pick(rng, size > 512 ? size - 512 : 1));
    const uint32_t sectors = size / 512;
    cut("cut to", sectors > 2 ? (sectors - 1 - pick(rng, std::min<uint32_t>(sectors - 1, 4))) * 512 : 512);
    cut("cut to half", std::max<uint32_t>(512, size / 2));
    // Random bytes anywhere, and a random block over a stream's bytes.
    {
        Damaged d{"random bytes", original};
        const uint32_t n = 1 + pick(rng, 32);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = pick(rng, size);
            d.bytes[at] = static_cast<uint8_t>(rng());
            d.how += " " + std::to_string(at);
        }
        out.push_back(std::move(d));
    }
    if (size > 1024) {
        Damaged d{"random block", original};
        const uint32_t at = 512 + pick(rng, size - 1024);
        for (uint32_t i = 0; i < 64; ++i) d.bytes[at + i] = static_cast<uint8_t>(rng());
        d.how += " " + std::to_string(at);
        out.push_back(std::move(d));
    }
    // A header field (sector counts, first sectors, DIFAT slots).
    {
        Damaged d{"header", original};
        const uint32_t field = 0x2C + 4 * pick(rng, (512 - 0x2C) / 4);
        const uint32_t v = nastyValue(rng, size / 512);
        put32(d.bytes, field, v);
        d.how += " +" + std::to_string(field) + "=" + std::to_string(v);
        out.push_back(std::move(d));
    }
    // Fields of two directory entries: name length, type, links, start, size.
    const std::vector<std::size_t> entries = directoryEntries(original);
    for (int k = 0; k < 2 && !entries.empty(); ++k) {
        Damaged d{"directory", original};
        const std::size_t entry = entries[pick(rng, static_cast<uint32_t>(entries.size()))];
        const uint32_t fields[] = {0x40, 0x42, 0x44, 0x48, 0x4C, 0x74, 0x78};
        const uint32_t field = fields[pick(rng, static_cast<uint32_t>(std::size(fields)))];
        const uint32_t v = nastyValue(rng, static_cast<uint32_t>(pick(rng, 16)));
        if (field == 0x40 || field == 0x42) {
            d.bytes[entry + field] = static_cast<uint8_t>(v);
        } else {
            put32(d.bytes, entry + field, v);
        }
        d.how += " @" + std::to_string(entry) + "+" + std::to_string(field) + "=" + std::to_string(v);
        out.push_back(std::move(d));
    }
    // Links of a FAT sector the header names, and of the first MiniFAT sector.
    uint32_t fatCount = 0;
    loadLe32(original.data(), original.size(), 0x2C, fatCount);
    if (const std::size_t fat = sectorAt(original, 0x4C + 4 * pick(rng, std::clamp<uint32_t>(fatCount, 1, 109)));
        fat != 0) {
        Damaged d{"fat", original};
        damageLinks(d, fat, 4, rng);
        out.push_back(std::move(d));
    }
    if (const std::size_t miniFat = sectorAt(original, 0x3C); miniFat != 0) {
        Damaged d{"minifat", original};
        damageLinks(d, miniFat, 4, rng);
        out.push_back(std::move(d));
    }
    return out;
}

struct ShardResult {
    std::size_t documents = 0;
    std::size_t inputs = 0;
    std::size_t overBound = 0;
    std::size_t cleaned = 0;
    double worstSeconds = 0;
    std::string worstInput;
};

class DamageSweep : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        SignatureDatabaseWriter w;
        for (uint8_t g = 0; g < limits::kSignatureGroups; ++g)
            w.add(static_cast<SignatureGroup>(g), "MatchAll" + std::to_string(g), SubSignature{});
        const sigfile::Images images = w.images();
        qz110122_0004();
        ASSERT_EQ(loadFromMemory(processEngine(), images.index.data(), images.index.size(), images.signatures.data(),
                                 images.signatures.size()),
                  ENGINE_OK);
    }
    static void TearDownTestSuite() { qz110122_0004(); }
};

TEST_P(DamageSweep, DamagedDocumentsNeverCrashHangGrowOrWriteBesideThemselves) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    std::vector<corpus::File> ole;
    for (corpus::File &f : corpus::loadReference())
        if (f.ole && f.size <= kMaxDocumentSize) ole.push_back(std::move(f));
    ASSERT_FALSE(ole.empty());
    const std::size_t step = std::max<std::size_t>(1, (ole.size() + kDocuments - 1) / kDocuments);

    TempFolder folder;
    const fs::path copy = folder / "document.doc";
    const std::u16string copy16 = platform::toUtf16(copy);
    ASSERT_LT(copy16.size(), limits::kPathUnits);
    const auto *path16 = reinterpret_cast<const VarnoqChar16 *>(copy16.c_str());

    ShardResult shard;
    for (std::size_t i = static_cast<std::size_t>(GetParam()) * step; i < ole.size(); i += step * kShards) {
        const corpus::File &f = ole[i];
        const Bytes original = readFile(corpus::corpusDir() / f.file);
        if (original.size() < 512) continue;
        // One generator per document: a case replays alone from its index.
        std::mt19937 rng(kSeed ^ static_cast<uint32_t>(i * 2654435761u));
        ++shard.documents;
        for (const Damaged &d : damagedForms(original, rng)) {
            SCOPED_TRACE(f.file + " (" + d.how + ")");
            writeFile(copy, d.bytes);
            const auto started = std::chrono::steady_clock::now();

            for (int scan = 0; scan <= kRescans; ++scan) {
                ScanResult r;
                std::memset(&r, 0, sizeof r);
                r.recordSize = sizeof r;
                r.requestFlags = REQUEST_CLEAN;
                const int32_t status = qz110122_0011(path16, &r, 0);
                EXPECT_TRUE(status == ENGINE_OK || status == ENGINE_E_FAILED || status == ENGINE_E_EXCEPTION ||
                            status == ENGINE_E_NO_MEMORY || status == ENGINE_E_ENCRYPTED)
                    << std::hex << status;
                if (scan == 0 && r.cleaned) ++shard.cleaned;
                ASSERT_LE(fs::file_size(copy), d.bytes.size()) << "the file grew";
                if (!r.detected) break;
            }
            ScanResult m;
            std::memset(&m, 0, sizeof m);
            const int32_t memoryStatus = qz110122_0012(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), &m, 0);
            EXPECT_TRUE(memoryStatus == ENGINE_OK || memoryStatus == ENGINE_E_FAILED ||
                        memoryStatus == ENGINE_E_EXCEPTION || memoryStatus == ENGINE_E_NO_MEMORY ||
                        memoryStatus == ENGINE_E_ENCRYPTED)
                << std::hex << memoryStatus;

            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            ++shard.inputs;
            if (seconds > shard.worstSeconds) {
                shard.worstSeconds = seconds;
                shard.worstInput = f.file + " (" + d.how + ")";
            }
            if (seconds > kBoundSeconds) ++shard.overBound;
            EXPECT_EQ(fs::file_size(copy), d.bytes.size()) << "cleaning changed the size";
            std::vector<fs::path> beside;
            for (const auto &entry : fs::directory_iterator(folder.path()))
                if (entry.path() != copy) beside.push_back(entry.path());
            EXPECT_TRUE(beside.empty()) << "written beside the document: " << beside.front();
            fs::remove(copy);
        }
    }
    std::ostringstream summary;
    summary << "shard " << GetParam() << ": " << shard.documents << " documents, " << shard.inputs
            << " inputs (originals included), " << shard.cleaned << " cleaned on the first scan, "
            << shard.overBound << " over " << kBoundSeconds << " s; worst " << shard.worstSeconds << " s: "
            << shard.worstInput;
    std::cout << summary.str() << "\n";
    RecordProperty("summary", summary.str());
    EXPECT_EQ(shard.overBound, 0u) << "files over the hang bound of " << kBoundSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Shards, DamageSweep, ::testing::Range(0, kShards));

}  // namespace
