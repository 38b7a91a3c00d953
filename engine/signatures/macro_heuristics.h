// The heuristic check on decompressed VBA source: a statement that assigns
// a value other than one starting with T or 1 to Word's VirusProtection or
// SaveNormalPrompt setting, or a MacroCopy whose surroundings name
// "Global:". A pure check, and the match that reports its hit with the
// signature group's first entry.
#pragma once

#include <cstdint>

#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_database.h"

namespace varnoq {

// Positions 0 .. length - 41 are scanned (the last 40 bytes never start
// anything). true on a hit; false for null text or length < 41.
bool scanMacroHeuristics(const uint8_t *text, uint32_t length);

// 1 on a heuristic hit (text of at least 41 bytes, a non-empty group):
// detected, and the virus id of the group's first entry; else 0.
int32_t checkMacroHeuristics(const uint8_t *text, uint32_t length, const SignatureList *group, ScanContext &context);

}  // namespace varnoq
