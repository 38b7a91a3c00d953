// The heuristic check on decompressed VBA source: a statement that assigns
// a value other than one starting with T or 1 to Word's VirusProtection or
// SaveNormalPrompt setting, or a MacroCopy whose surroundings name
// "Global:". Pure function; ScanJob::checkMacroHeuristics adds the
// signature group and the ScanContext.
#pragma once

#include <cstdint>

namespace varnoq {

// Positions 0 .. length - 41 are scanned (the last 40 bytes never start
// anything). true on a hit; false for null text or length < 41.
bool scanMacroHeuristics(const uint8_t *text, uint32_t length);

}  // namespace varnoq
