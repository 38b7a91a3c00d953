// One scan: a compound file plus the nodes a probe found the virus in. The
// probes, matching and the dispatch between them are its operations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "engine/decryption/document_decryption.h"
#include "engine/scan_context.h"
#include "engine/signatures/signature_database.h"
#include "cfb/compound_file.h"

namespace varnoq {

struct MacroRecord;    // formats/macro_record.h
struct ProjectModule;  // formats/vba/vba_dir_stream.h

// Document kinds, in the order the probes are asked.
enum DocumentKind : int32_t {
    KIND_NONE = -1,
    KIND_WORD_MACROS = 0,
    KIND_VBA_PROJECT = 1,
    KIND_BOOK = 2,
    KIND_POWERPOINT = 3,
    KIND_WORD_TEXT = 4,
    KIND_WORKBOOK = 5,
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

class ScanJob : public CompoundFile {
public:
    ScanJob() { setBudget(&budget_); }
    ~ScanJob() override = default;

    // Asks the probes in the order 1, 0, 2, 5, 3, 4, then cleans by kind
    // when cleaning was asked. ENGINE_OK, or ENGINE_E_LIMIT /
    // ENGINE_E_CANCELLED when the budget stopped the scan before a probe
    // found anything: nothing was then cleaned.
    int32_t dispatch(const SignatureDatabase &engine, ScanContext &context);

    // The budget every probe and read of this scan charges. Unlimited
    // until started (after the open: its default grows with the document).
    WorkBudget &workBudget() { return budget_; }
    const WorkBudget &workBudget() const { return budget_; }
    // True the first time a piece of work is named, false after (a repeat
    // whose result is known: a hit would have ended the scan). Remembering
    // costs units; when the budget refuses them the answer is false too.
    bool firstTime(WorkKind kind, uint32_t start, uint32_t size, uint32_t a = 0, uint32_t b = 0);
    // The kind the last dispatch fixed.
    int32_t kind() const { return kind_; }

    // 1 when an entry of the list matched the span (context filled), else 0.
    static int matchSignatures(const uint8_t *span, uint32_t length, const SignatureList *group,
                               ScanContext &context);

    // Probes: 1 found, 0 not, ENGINE_E_NO_MEMORY when a buffer failed.
    int32_t probeVbaProjects(const SignatureDatabase &engine, ScanContext &context);
    int32_t probeWordMacros(const SignatureDatabase &engine, ScanContext &context);
    int32_t probeBook(const SignatureDatabase &engine, ScanContext &context);
    int32_t probeWorkbook(const SignatureDatabase &engine, ScanContext &context);
    int32_t probePowerPoint(const SignatureDatabase &engine, ScanContext &context);
    int32_t probeWordText(const SignatureDatabase &engine, ScanContext &context);
    static int32_t checkMacroHeuristics(const uint8_t *text, uint32_t length, const SignatureList *group,
                                        ScanContext &context);

    // Matches one span of a probe against its group (and tells the observer).
    int matchSpan(const char *probe, SignatureGroup group, const DirectoryNode *node, const uint8_t *bytes,
                  uint32_t length, const SignatureDatabase &engine, ScanContext &context, const char *origin = nullptr);

    int extractMacroRecords(DirectoryNode *node, std::vector<MacroRecord> &list);
    // The modules of the project whose "_VBA_PROJECT" stream is `project`:
    // the performance cache's, then the dir stream's that the cache does
    // not list. 0 (list empty) when `project` is no such stream.
    int collectProjectModules(DirectoryNode *project, std::vector<ProjectModule> &list);
    void collectBookModules(DirectoryNode *book, std::vector<DirectoryNode *> &list);

    DirectoryNode *detectedNode = nullptr;
    DirectoryNode *detectedBookNode = nullptr;

    // Encrypted documents (scan_encryption.cpp): finds out and decrypts
    // before the probes run, which then read through the decrypted view;
    // such a document is never cleaned in place.
    // Decrypts an encrypted document for the probes; 1 when the decrypted
    // package it held had a finding (nothing else is left to probe then).
    int32_t openEncryption(const SignatureDatabase &engine, ScanContext &context);
    // Whether the document holds a VBA project or an Excel 4.0 macro sheet.
    bool containsMacros();
    DocumentDecryption decryption;

    // Called for every span before it is matched; empty in scans.
    std::function<void(const ProbeSpan &)> spanObserver;

    // Test hook: the probe of this kind reports ENGINE_E_NO_MEMORY without
    // looking (to check that the dispatch goes on).
    int32_t failProbeForTesting = KIND_NONE - 1;

private:
    int32_t kind_ = KIND_NONE;
    WorkBudget budget_;
    std::set<std::array<uint32_t, 5>> done_;
};

// The status of a scan the budget stopped: ENGINE_E_LIMIT or
// ENGINE_E_CANCELLED (ENGINE_OK when it did not stop).
int32_t stopStatus(const WorkBudget &budget);

}  // namespace varnoq
