// The work budget of a scan: every probe charges it up to its finding, a
// budget one unit short stops the scan before the finding (never reported
// clean, nothing cleaned), cancellation and the time bound end a scan at
// its next charge, and the default budget grows with the document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/work_budget.h"
#include "engine/limits.h"
#include "engine/scan_job.h"
#include "platform/platform.h"
#include "tests/support/default_engine.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

using Bytes = std::vector<uint8_t>;

// The marker is put in a VBA comment inside a small module, so it reaches the source text without
// changing what the macro does.
std::string sourceWith(std::string_view marker) {
    return "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " + std::string(marker) + "\r\nEnd Sub\r\n";
}

TEST(WorkBudget, ARefusedChargeTakesNothingAndEveryLaterChargeIsRefused) {
    WorkBudget budget;
    budget.start(10, std::chrono::milliseconds(0), nullptr, {});
    EXPECT_TRUE(budget.charge(4));
    // 4 of 10 units are spent, so 7 does not fit in the remaining 6. The charge is refused whole:
    // used() stays at 4 instead of being filled up to 10.
    EXPECT_FALSE(budget.charge(7));
    EXPECT_EQ(budget.used(), 4u);
    EXPECT_EQ(budget.stop(), WorkStop::Exhausted);
    EXPECT_FALSE(budget.charge(1)) << "units remain, but the scan has already ended";

    std::atomic<bool> cancel{false};
    // start() also clears the spent units and the stop reason. Without that, the Exhausted state
    // from above would refuse this charge of 10.
    budget.start(10, std::chrono::milliseconds(0), &cancel, {});
    EXPECT_TRUE(budget.charge(10)) << "the whole budget may be spent";
    // Started afresh so that all 10 units are free and the next refusal can only come from the
    // flag.
    budget.start(10, std::chrono::milliseconds(0), &cancel, {});
    cancel = true;
    // Even a charge of zero units looks at the flag, so a step that costs nothing still notices a
    // cancellation.
    EXPECT_FALSE(budget.charge(0));
    EXPECT_EQ(budget.stop(), WorkStop::Cancelled);
}

// One document per probe, infected where only that probe looks.
struct ProbeCase {
    // Also becomes the test name suffix, so it has to be unique in the table.
    const char *label;
    // A function rather than ready bytes: the document is built when a test runs, not while the
    // static table is initialised.
    std::function<Bytes()> build;
    // False for the entries that are only detected; for these the cleaning half of the file test
    // is skipped.
    bool cleanable;
};

const ProbeCase kProbes[] = {
    {"vba-stream", [] { return wordVbaDocument("Attribute VB_Name = \"Module1\"\r\n", kTestStringVbaStream); }, true},
    {"vba-source", [] { return wordVbaDocument(sourceWith(kTestStringVbaSource)); }, true},
    {"heuristic", [] { return wordVbaDocument(heuristicMacroSource()); }, true},
    {"word-macro", [] { return word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)); },
     true},
    {"book-module", [] { return excel5BookWorkbook(kTestStringBookStream); }, true},
    {"macro-sheet", [] { return excelMacroSheetWorkbook(kTestStringMacroSheet); }, true},
    {"ppt-storage", [] { return powerPointDocument(kTestStringPowerPoint); }, false},
    {"word-window", [] { return wordWindowDocument(kTestStringWordText); }, false},
};

// The engine belongs to the suite base and is reached from a static function, so the tests share
// it and must leave its database as they found it.
class BudgetPerProbe : public DefaultEngineSuite<::testing::TestWithParam<ProbeCase>> {
protected:
    static int32_t scan(const Bytes &doc, uint64_t units, ScanResult &r, ScanWork &work) {
        // Callers reuse one result for several scans. A finding left over from the previous scan
        // would spoil the checks for detected == 0.
        std::memset(&r, 0, sizeof r);
        ScanLimits limits;
        // 0 selects the default budget for the document's size; the first scan of each test uses
        // this to measure the cost.
        limits.workUnits = units;
        return engine_->scanMemory(doc.data(), static_cast<uint32_t>(doc.size()), r, 0, limits, &work);
    }
};

// The first scan measures the cost and the next two replay it on the same bytes. If the finding
// took 500 units, a budget of 500 must find it and 499 must stop first. This needs a scan to
// charge the same amounts each time.
TEST_P(BudgetPerProbe, EnoughForTheFindingFindsItOneUnitLessStopsBeforeIt) {
    const Bytes doc = GetParam().build();
    ScanResult r;
    ScanWork work;
    ASSERT_EQ(scan(doc, 0, r, work), ENGINE_OK);
    ASSERT_EQ(r.detected, 1);
    const uint64_t needed = work.used;
    EXPECT_EQ(work.budget, limits::defaultWorkUnits(doc.size()));
    // Ordinary documents must stay below a tenth of the default, so that the budget does not cut
    // real scans short.
    EXPECT_LT(needed, work.budget / 10);

    ASSERT_EQ(scan(doc, needed, r, work), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(work.cut, ScanCut::None);

    EXPECT_EQ(scan(doc, needed - 1, r, work), ENGINE_E_LIMIT);
    EXPECT_EQ(r.detected, 0);
    // A scan that was cut leaves no half-filled finding: identifier and name stay empty too.
    EXPECT_EQ(static_cast<uint32_t>(r.virusId), 0u);
    EXPECT_EQ(r.virusName[0], 0);
    EXPECT_EQ(work.cut, ScanCut::WorkLimit);
    // At most, not exactly: the refused charge is not counted, so a large last charge can leave
    // used well below the budget.
    EXPECT_LE(work.used, needed - 1);
}

TEST_P(BudgetPerProbe, AFileCutShortIsNeverCleaned) {
    const Bytes doc = GetParam().build();
    ScanResult r;
    ScanWork work;
    // The cost is measured in memory and applied to the file scan below, which must charge the
    // same up to the finding.
    ASSERT_EQ(scan(doc, 0, r, work), ENGINE_OK);
    TempFolder folder;
    const fs::path p = folder / "doc";
    writeFile(p, doc);
    std::memset(&r, 0, sizeof r);
    // Set after the memset, which would otherwise wipe the request.
    r.requestFlags = REQUEST_CLEAN;
    ScanLimits limits;
    limits.workUnits = work.used - 1;
    ScanFileInfo info;
    EXPECT_EQ(engine_->scanFile(p, r, 0, limits, info), ENGINE_E_LIMIT);
    EXPECT_EQ(r.detected, 0);
    EXPECT_EQ(r.cleaned, 0);
    // Compares the bytes on disk, since the cleaned flag alone would not show a partial write.
    EXPECT_EQ(readFile(p), doc);
    // With the budget it needs, cleaning goes on as before.
    if (GetParam().cleanable) {
        std::memset(&r, 0, sizeof r);
        r.requestFlags = REQUEST_CLEAN;
        // Back to the default, not the measured amount: that was measured without a clean request
        // and leaves no units for cleaning.
        limits.workUnits = 0;
        EXPECT_EQ(engine_->scanFile(p, r, 0, limits, info), ENGINE_OK);
        EXPECT_EQ(r.cleaned, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, BudgetPerProbe, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<ProbeCase> &param) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "vba-stream" becomes "vba_stream".
                             std::string n = param.param.label;
                             for (char &ch : n) ch = ch == '-' ? '_' : ch;
                             return n;
                         });

// A presentation of six storages, only the last infected: a scan that
// stops after the first storage has not seen the virus.
Bytes sixStorages() {
    PptBuilder p;
    for (int i = 0; i < 6; ++i) {
        // Storages 0 to 4 begin with their own number, so no two are alike; 131072 bytes of filler
        // give each one real matching work.
        std::string storage = i == 5 ? std::string(kTestStringPowerPoint) : "storage " + std::to_string(i);
        storage += std::string(1 << 17, 'x');
        p.storage(Bytes(storage.begin(), storage.end()));
    }
    CfbBuilder b;
    b.addStream(b.root(), u"PowerPoint Document", p.bytes());
    return b.build();
}

TEST(ScanStop, ACancelledScanEndsAtItsNextChargeWithItsOwnStatus) {
    SignatureDatabase db;
    ASSERT_EQ(db.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    const Bytes doc = sixStorages();
    std::atomic<bool> cancel{false};
    ScanJob job;
    ASSERT_EQ(job.document().openMemory(doc.data(), static_cast<uint32_t>(doc.size())), ENGINE_OK);
    // The flag is handed over here, before dispatch, and is read at the charges made during it.
    job.workBudget().start(limits::defaultWorkUnits(doc.size()), std::chrono::milliseconds(0), &cancel, {});
    int spans = 0;
    // Stop is pressed while the first storage is matched.
    job.spanObserver = [&](const ProbeSpan &) {
        ++spans;
        cancel = true;
    };
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    EXPECT_EQ(job.dispatch(db, context), ENGINE_E_CANCELLED);
    // One span proves that the second storage was never matched, although five more were waiting.
    EXPECT_EQ(spans, 1);
    EXPECT_EQ(context.detected, 0);
    // An unfinished scan does not report a document kind either.
    EXPECT_EQ(job.kind(), DocumentKind::None);

    // Through the C++ interface: a flag set before the scan stops it at once.
    Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    ScanResult r{};
    ScanLimits limits;
    // The flag is still set from the observer above, so this scan is cancelled from its start.
    limits.cancel = &cancel;
    ScanWork work;
    EXPECT_EQ(engine.scanMemory(doc.data(), static_cast<uint32_t>(doc.size()), r, 0, limits, &work),
              ENGINE_E_CANCELLED);
    EXPECT_EQ(work.cut, ScanCut::Cancelled);
    EXPECT_EQ(r.detected, 0);
    // Clearing the flag is enough: the same engine and limits then scan to the end, so a
    // cancellation leaves nothing behind in the engine.
    cancel = false;
    EXPECT_EQ(engine.scanMemory(doc.data(), static_cast<uint32_t>(doc.size()), r, 0, limits, &work), ENGINE_OK);
    EXPECT_EQ(r.detected, 1);
}

TEST(ScanStop, TheTimeBoundIsReadFromTheGivenClock) {
    Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    const Bytes doc = sixStorages();
    using Clock = std::chrono::steady_clock;
    for (const auto &[step, expected] : {std::pair{std::chrono::milliseconds(0), ENGINE_OK},
                                         std::pair{std::chrono::milliseconds(400), ENGINE_E_LIMIT}}) {
        SCOPED_TRACE(step.count());
        // Each reading of the clock is `step` later than the one before.
        Clock::time_point now{};
        ScanLimits limits;
        limits.maxTime = std::chrono::milliseconds(1000);
        // A step of 0 never moves time. With 400 the readings are 400, 800, 1200, 1600: the fourth
        // is 1200 ms after the first, past the bound of 1000, and the test never has to wait.
        limits.clock = [&] { return now += step; };
        ScanResult r{};
        ScanWork work;
        EXPECT_EQ(engine.scanMemory(doc.data(), static_cast<uint32_t>(doc.size()), r, 0, limits, &work), expected);
        // The time bound shares ENGINE_E_LIMIT with the work budget; only work.cut tells them
        // apart.
        EXPECT_EQ(work.cut, expected == ENGINE_OK ? ScanCut::None : ScanCut::TimeLimit);
        EXPECT_EQ(r.detected, expected == ENGINE_OK ? 1 : 0);
    }
}

TEST(ScanStop, TheDefaultBudgetGrowsWithTheDocumentFromAFloor) {
    EXPECT_EQ(limits::defaultWorkUnits(0), limits::kWorkFloor);
    EXPECT_GT(limits::defaultWorkUnits(2000000), limits::defaultWorkUnits(1000000));
    // A storage that inflates to more than a small document's budget: cut
    // short, reported as such (not clean), whatever the exports are asked.
    PptBuilder p;
    // Zero bytes compress very well, so the document stays small, and with it its default budget,
    // while the inflated storage exceeds the floor by 4 MiB.
    p.storage(Bytes(limits::kWorkFloor + (4u << 20), 0), 9);
    CfbBuilder b;
    b.addStream(b.root(), u"PowerPoint Document", p.bytes());
    const Bytes doc = b.build();
    // Checks the premise: if the default budget covered the inflated size, the scan would not be
    // cut and the test would show nothing.
    ASSERT_LT(limits::defaultWorkUnits(doc.size()), limits::kWorkFloor + (4u << 20));
    qz110122_0004();
    ASSERT_EQ(qz110122_0003(nullptr), ENGINE_OK);
    ScanResult r{};
    // This call has no parameter for limits, so it is the default budget that has to stop it.
    EXPECT_EQ(qz110122_0012(doc.data(), static_cast<uint32_t>(doc.size()), &r, 0), ENGINE_E_LIMIT);
    EXPECT_EQ(r.detected, 0);
    qz110122_0004();
}

}  // namespace
