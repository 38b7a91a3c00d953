// One scan of a compound file: the document, the budget its probes charge,
// what they share, and the dispatch that asks them (engine/probes/registry)
// and runs the clean step of the one that found the virus.
#pragma once

#include <cstdint>

#include "cfb/compound_file.h"
#include "engine/decryption/document_decryption.h"
#include "engine/probes/probe.h"
#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_database.h"

namespace varnoq {

class ScanJob {
public:
    ScanJob() { document_.setBudget(&budget_); }

    // The document scanned: opened, read, and edited when it is cleaned.
    CompoundFile &document() { return document_; }
    const CompoundFile &document() const { return document_; }

    // Asks the probes in the registry's order, then runs the clean step of
    // the one that found the virus when cleaning was asked. ENGINE_OK, or
    // ENGINE_E_LIMIT / ENGINE_E_CANCELLED when the budget stopped the scan
    // before a probe found anything: nothing was then cleaned.
    int32_t dispatch(const SignatureDatabase &engine, ScanContext &context);

    // The budget every probe and read of this scan charges. Unlimited
    // until started (after the open: its default grows with the document).
    WorkBudget &workBudget() { return budget_; }
    const WorkBudget &workBudget() const { return budget_; }
    // The kind the last dispatch fixed.
    DocumentKind kind() const { return kind_; }
    // Where the probe that found the virus found it.
    const ProbeFinding &finding() const { return memory_.finding; }

    // Encrypted documents (scan_encryption.cpp): finds out and decrypts
    // before the probes run, which then read through the decrypted view;
    // such a document is never cleaned in place.
    // Decrypts an encrypted document for the probes; 1 when the decrypted
    // package it held had a finding (nothing else is left to probe then).
    int32_t openEncryption(const SignatureDatabase &engine, ScanContext &context);
    // Whether the document holds a VBA project or an Excel 4.0 macro sheet.
    bool containsMacros();

    // Called for every span before it is matched; empty in scans.
    SpanObserver spanObserver;

    // Test hook: the probe of this kind reports ENGINE_E_NO_MEMORY without
    // looking (to check that the dispatch goes on).
    DocumentKind failProbeForTesting = DocumentKind::None;

private:
    WorkBudget budget_;
    CompoundFile document_;
    ProbeContext::Memory memory_;
    // The decrypted view the document reads through (before it goes, as
    // the document is destroyed after it).
    DocumentDecryption decryption_;
    DocumentKind kind_ = DocumentKind::None;
};

// The status of a scan the budget stopped: ENGINE_E_LIMIT or
// ENGINE_E_CANCELLED (ENGINE_OK when it did not stop).
int32_t stopStatus(const WorkBudget &budget);

}  // namespace varnoq
