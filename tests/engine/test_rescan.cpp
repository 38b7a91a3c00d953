// The clean-and-rescan loop of the C++ interface: real documents through
// Engine::cleanFile (cleaned in one removal, never cleaned, clean), a file
// replaced between two passes, and the loop's decisions and pass limit over
// a scripted pass.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits.h"
#include "tests/support/default_engine.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"
#include "varnoq/engine.hpp"

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

std::string vbaSource(std::string_view body) {
    return "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " + std::string(body) + "\r\nEnd Sub\r\n";
}

ScanResult cleaningRecord() {
    ScanResult r;
    std::memset(&r, 0, sizeof r);
    r.recordSize = sizeof r;
    r.requestFlags = REQUEST_CLEAN;
    return r;
}

class Rescan : public DefaultEngineSuite<> {
protected:
    TempFolder temp_;
};

struct DocumentCase {
    const char *label;
    std::function<std::vector<uint8_t>()> build;
    CleanOutcome outcome;
    uint32_t passes;
    bool changed;  // the file's bytes after the loop differ from before
};

TEST_F(Rescan, RealDocumentsEndAsTheirKindAllows) {
    const DocumentCase cases[] = {
        {"word_vba", [] { return wordVbaDocument(vbaSource(kTestStringVbaSource)); }, CleanOutcome::Cleaned, 2, true},
        {"word6", [] { return word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)); },
         CleanOutcome::Cleaned, 2, true},
        // A finding without a removal step: one pass, the file as it was.
        {"powerpoint", [] { return powerPointDocument(kTestStringPowerPoint); }, CleanOutcome::NotCleaned, 1, false},
        {"clean", [] { return wordVbaDocument(vbaSource("an ordinary macro")); }, CleanOutcome::NothingFound, 1,
         false},
    };
    for (const DocumentCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> before = c.build();
        const fs::path p = temp_ / (std::string(c.label) + ".doc");
        writeFile(p, before);
        ScanResult r = cleaningRecord();
        CleanReport report;
        ASSERT_EQ(engine_->cleanFile(p, r, 0, ScanLimits{}, report), ENGINE_OK);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.passes, c.passes);
        EXPECT_EQ(report.reason, "");
        EXPECT_EQ(report.foundOnLastPass, c.outcome == CleanOutcome::NotCleaned);
        EXPECT_TRUE(report.first.opened);
        EXPECT_EQ(report.first.size, before.size());
        // The record keeps the first pass's answer: what was found.
        EXPECT_EQ(r.detected, c.outcome == CleanOutcome::NothingFound ? 0 : 1);
        EXPECT_EQ(r.cleaned, c.outcome == CleanOutcome::Cleaned ? 1 : 0);
        // The stamp is the file as the loop left it, ready for a move.
        ASSERT_TRUE(report.stamp);
        EXPECT_EQ(report.stamp, stampOf(p));
        EXPECT_EQ(readFile(p) != before, c.changed);
        if (c.outcome != CleanOutcome::Cleaned) continue;

        // The loop wrote exactly what one cleaning scan writes, and the
        // file now scans clean.
        const fs::path once = temp_ / (std::string(c.label) + ".once.doc");
        writeFile(once, before);
        ScanResult single = cleaningRecord();
        ASSERT_EQ(engine_->scanFile(once, single, 0), ENGINE_OK);
        ASSERT_EQ(single.cleaned, 1);
        EXPECT_EQ(readFile(p), readFile(once));
        ScanResult after{};
        ASSERT_EQ(engine_->scanFile(p, after, 0), ENGINE_OK);
        EXPECT_EQ(after.detected, 0);
    }
}

// Another infected document put in the file's place after the first pass:
// the re-scan finds it, refuses to edit it and says why, and the loop ends.
TEST_F(Rescan, AFileReplacedBetweenPassesIsNotCleaned) {
    const fs::path p = temp_ / "doc.doc";
    writeFile(p, wordVbaDocument(vbaSource(kTestStringVbaSource)));
    const std::vector<uint8_t> other = excelVbaWorkbook(vbaSource(kTestStringVbaSource));
    std::vector<std::optional<FileStamp>> expectations;
    const CleanPass pass = [&](ScanResult &r, ScanFileInfo &info, const FileStamp *expected) {
        expectations.push_back(expected ? std::optional<FileStamp>(*expected) : std::nullopt);
        if (expected != nullptr) {
            writeFile(p.string() + ".new", other);
            fs::rename(p.string() + ".new", p);
        }
        return expected ? engine_->scanFile(p, r, 0, ScanLimits{}, info, *expected)
                        : engine_->scanFile(p, r, 0, ScanLimits{}, info);
    };
    ScanResult r = cleaningRecord();
    CleanReport report;
    ASSERT_EQ(runCleanPasses(pass, r, report), ENGINE_OK);
    EXPECT_EQ(report.outcome, CleanOutcome::NotCleaned);
    EXPECT_EQ(report.reason, "the file changed during the scan");
    EXPECT_EQ(report.passes, 2u);
    EXPECT_TRUE(report.foundOnLastPass);
    ASSERT_EQ(expectations.size(), 2u);
    EXPECT_FALSE(expectations[0]);
    EXPECT_TRUE(expectations[1]);
    EXPECT_EQ(expectations[1], report.first.stamp) << "the re-scan expects the file as the first pass left it";
    EXPECT_EQ(readFile(p), other) << "the replacement was edited";
}

// One scripted pass: its status and answer, what it says it left.
struct Step {
    explicit Step(int32_t s, uint8_t d = 0, uint8_t c = 0, std::string why = {}, ScanCut stop = ScanCut::None)
        : status(s), detected(d), cleaned(c), notCleaned(std::move(why)), cut(stop) {}
    int32_t status;
    uint8_t detected;
    uint8_t cleaned;
    std::string notCleaned;
    ScanCut cut;
};

struct Script {
    std::vector<Step> steps;  // the last one repeats
    std::vector<std::optional<FileStamp>> expected;
    std::vector<uint32_t> requests;

    CleanPass pass() {
        return [this](ScanResult &r, ScanFileInfo &info, const FileStamp *stamp) {
            const std::size_t n = expected.size();
            expected.push_back(stamp ? std::optional<FileStamp>(*stamp) : std::nullopt);
            const uint32_t request = r.requestFlags;  // a packed field: copied, never bound
            requests.push_back(request);
            const Step &s = steps[std::min(n, steps.size() - 1)];
            r.detected = s.detected;
            r.cleaned = s.cleaned;
            r.virusId = static_cast<uint32_t>(100 + n);
            info.notCleaned = s.notCleaned;
            info.work.cut = s.cut;
            info.stamp = FileStamp{1, n + 1, 0, 0, 0};  // each pass leaves a file of its own
            return s.status;
        };
    }
};

const Step kInfectedCleaned{ENGINE_OK, 1, 1};
const Step kInfectedKept{ENGINE_OK, 1, 0};
const Step kClean{ENGINE_OK, 0, 0};

struct LoopCase {
    const char *label;
    std::vector<Step> steps;
    int32_t status;  // the first pass's, returned
    CleanOutcome outcome;
    uint32_t passes;
    bool foundOnLastPass;
    std::string reason;
    int32_t rescanStatus;
    ScanCut rescanCut;
};

std::vector<Step> cleanedThen(std::size_t removals, const Step &last) {
    std::vector<Step> steps(removals, kInfectedCleaned);
    steps.push_back(last);
    return steps;
}

TEST(RescanLoop, DecidesFromEachPassAndStopsAtThePassLimit) {
    const uint32_t most = 1 + limits::kMaxRescans;
    const LoopCase cases[] = {
        {"clean", {kClean}, ENGINE_OK, CleanOutcome::NothingFound, 1, false, "", ENGINE_OK, ScanCut::None},
        {"first pass cut short", {Step{ENGINE_E_LIMIT}}, ENGINE_E_LIMIT, CleanOutcome::NothingFound, 1, false, "",
         ENGINE_OK, ScanCut::None},
        {"no removal", {kInfectedKept}, ENGINE_OK, CleanOutcome::NotCleaned, 1, true, "", ENGINE_OK, ScanCut::None},
        {"removal failed", {Step{ENGINE_OK, 1, 0, "No space left on device"}}, ENGINE_OK, CleanOutcome::NotCleaned, 1,
         true, "No space left on device", ENGINE_OK, ScanCut::None},
        {"cleaned in one removal", cleanedThen(1, kClean), ENGINE_OK, CleanOutcome::Cleaned, 2, false, "", ENGINE_OK,
         ScanCut::None},
        {"cleaned in three removals", cleanedThen(3, kClean), ENGINE_OK, CleanOutcome::Cleaned, 4, false, "",
         ENGINE_OK, ScanCut::None},
        {"a later virus without removal", cleanedThen(2, kInfectedKept), ENGINE_OK, CleanOutcome::NotCleaned, 3, true,
         "", ENGINE_OK, ScanCut::None},
        // A refusal ends the loop even when that pass found nothing: it did
        // not scan the file the pass before left.
        {"refused on the re-scan, clean", cleanedThen(1, Step{ENGINE_OK, 0, 0, "the file changed during the scan"}),
         ENGINE_OK, CleanOutcome::NotCleaned, 2, false, "the file changed during the scan", ENGINE_OK, ScanCut::None},
        {"refused on the re-scan, infected",
         cleanedThen(1, Step{ENGINE_OK, 1, 0, "the file changed during the scan"}), ENGINE_OK,
         CleanOutcome::NotCleaned, 2, true, "the file changed during the scan", ENGINE_OK, ScanCut::None},
        {"re-scan fails", cleanedThen(1, Step{ENGINE_E_FAILED}), ENGINE_OK, CleanOutcome::RescanFailed, 2, false, "",
         ENGINE_E_FAILED, ScanCut::None},
        {"re-scan cancelled", cleanedThen(2, Step{ENGINE_E_CANCELLED, 0, 0, "", ScanCut::Cancelled}), ENGINE_OK,
         CleanOutcome::RescanFailed, 3, false, "", ENGINE_E_CANCELLED, ScanCut::Cancelled},
        // The last allowed re-scan may still come back clean...
        {"clean on the last re-scan", cleanedThen(limits::kMaxRescans, kClean), ENGINE_OK, CleanOutcome::Cleaned, most,
         false, "", ENGINE_OK, ScanCut::None},
        // ...but one more removal is never followed by another pass.
        {"still infected", {kInfectedCleaned}, ENGINE_OK, CleanOutcome::StillInfected, most, true, "", ENGINE_OK,
         ScanCut::None},
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.label);
        Script script{c.steps, {}, {}};
        ScanResult r;
        std::memset(&r, 0, sizeof r);  // no request bit: the loop asks for cleaning itself
        CleanReport report;
        EXPECT_EQ(runCleanPasses(script.pass(), r, report), c.status);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.passes, c.passes);
        EXPECT_EQ(script.expected.size(), c.passes);
        EXPECT_EQ(report.foundOnLastPass, c.foundOnLastPass);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.rescanStatus, c.rescanStatus);
        EXPECT_EQ(report.rescanCut, c.rescanCut);
        // The record holds the first pass's answer; every pass asked to clean.
        const uint32_t firstId = r.virusId;
        EXPECT_EQ(firstId, 100u);
        for (uint32_t request : script.requests) EXPECT_EQ(request & REQUEST_CLEAN, REQUEST_CLEAN);
        // Each re-scan expects what the pass before left; the report ends
        // with what the last pass left.
        ASSERT_FALSE(script.expected.empty());
        EXPECT_FALSE(script.expected[0]);
        for (std::size_t i = 1; i < script.expected.size(); ++i) {
            ASSERT_TRUE(script.expected[i]);
            EXPECT_EQ(script.expected[i]->file, i);
        }
        ASSERT_TRUE(report.stamp);
        EXPECT_EQ(report.stamp->file, c.passes);
    }
}

}  // namespace
