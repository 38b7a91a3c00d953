// A probe: one kind of document part a scan looks at, the signature groups
// its spans are matched against, a find step, and the clean step that
// removes what it found (where it has one). Probes hold no state: one
// instance serves every scan on every thread; what a scan's probes share
// is in its ProbeContext.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string_view>

#include "base/work_budget.h"
#include "cfb/compound_file.h"
#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_database.h"

namespace varnoq {

// What a scan found the document to be: the kind of the probe that found
// the virus (see registry.inc), or None.
enum class DocumentKind : int32_t {
    None = -1,
#define PROBE(kind, number, instance) kind = number,
#include "engine/probes/registry.inc"
#undef PROBE
};

// A span a probe is about to match (for varnoq-sigtool extract).
struct ProbeSpan {
    const char *probe;            // "vba-stream", "vba-source", "word-macro", ...
    uint32_t group;               // signature group the span is matched against
    const DirectoryNode *node;    // stream the span comes from
    const uint8_t *bytes;
    uint32_t length;
    const char *origin;           // VBA spans: where the module was listed, "cache" or "dir"; else null
};
using SpanObserver = std::function<void(const ProbeSpan &)>;

// A piece of work a scan does at most once: what kind, and the numbers that
// name its bytes (a stream's start sector and size, and an offset or a
// length inside it where that matters).
enum class WorkKind : uint32_t {
    VbaProject,      // a "_VBA_PROJECT" stream with the storage its modules are looked up in
    ModuleStored,    // a module stream matched as stored
    ModuleSource,    // a module's source from one offset, decompressed and matched
    WordMacro,       // a Word 6/95 macro text
    WordMacros,      // a "WordDocument" stream's macro table
    WordWindow,      // a "WordDocument" stream's text window
    BookStream,      // a "Book" stream's project names
    BookModule,      // an Excel 5/95 module stream matched
    Workbook,        // a "Workbook" stream's macro sheets
    PowerPoint,      // a "PowerPoint Document" stream's storages
};

// What a find step leaves for its clean step and for the caller.
struct ProbeFinding {
    DirectoryNode *node = nullptr;  // the stream the virus was found in (where the probe tells)
    DirectoryNode *book = nullptr;  // Excel 5/95: the "Book" stream whose project holds it
};

// What one scan's probes work with: the document, the database, the
// result being filled in, the work budget, the work done once and the
// finding. Built by the scan for its probes; it owns none of these.
class ProbeContext {
public:
    // What outlives one probe: the work named so far and the finding.
    struct Memory {
        std::set<std::array<uint32_t, 5>> done;
        ProbeFinding finding;
    };

    ProbeContext(CompoundFile &document, const SignatureDatabase &database, ScanContext &result, WorkBudget &budget,
                 Memory &memory, const SpanObserver &observer)
        : document_(document), database_(database), result_(result), budget_(budget), memory_(memory),
          observer_(observer) {}

    CompoundFile &document() const { return document_; }
    const SignatureDatabase &database() const { return database_; }
    ScanContext &result() const { return result_; }
    // The budget every probe and read of this scan charges.
    WorkBudget &budget() const { return budget_; }
    bool stopped() const { return budget_.stopped(); }
    // Whether the caller asked for an infected document to be cleaned.
    bool cleanRequested() const { return (result_.cleanRequested & 1u) != 0; }
    ProbeFinding &finding() const { return memory_.finding; }

    // True the first time a piece of work is named, false after (a repeat
    // whose result is known: a hit would have ended the scan). Remembering
    // costs units; when the budget refuses them the answer is false too.
    bool firstTime(WorkKind kind, uint32_t start, uint32_t size, uint32_t a = 0, uint32_t b = 0);

    // Matches one span against a group (and tells the observer first): 1
    // on a hit (result filled), else 0, also when the budget refused the
    // span's length.
    int matchSpan(const char *probe, SignatureGroup group, const DirectoryNode *node, const uint8_t *bytes,
                  uint32_t length, const char *origin = nullptr);

private:
    CompoundFile &document_;
    const SignatureDatabase &database_;
    ScanContext &result_;
    WorkBudget &budget_;
    Memory &memory_;
    const SpanObserver &observer_;
};

// A clean step: removes what the find step found, on a document reopened
// for writing whose edits are being staged. 0 when every edit was made (or
// staged), -1 otherwise; the scan commits the edits.
using CleanStep = int32_t (*)(CompoundFile &document, const ProbeFinding &finding);

class Probe {
public:
    virtual ~Probe() = default;

    virtual DocumentKind kind() const = 0;
    // What it looks at: every entry of this name in the document's tree.
    virtual std::u16string_view stream() const = 0;
    // The signature groups its spans are matched against.
    virtual std::span<const SignatureGroup> groups() const = 0;
    // 1 found (with the finding its clean step needs), 0 not,
    // ENGINE_E_NO_MEMORY when a buffer failed, ENGINE_E_LIMIT when the
    // budget stopped it.
    virtual int32_t find(ProbeContext &context) const = 0;
    // The step that removes a find, or null when there is none (nothing can
    // be removed, or the find step cleans as it goes).
    virtual CleanStep cleanStep() const { return nullptr; }
};

}  // namespace varnoq
