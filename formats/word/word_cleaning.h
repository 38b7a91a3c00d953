// Byte-level cleaning of Word documents: the FIB fields and bytes through
// which Word reaches its macros, as offsets and as edits of a held stream.
#pragma once

#include <cstdint>
#include <vector>

namespace varnoq::word {

// File information block (MS-DOC 2.5.1 Fib; Word 6/95 FIB for 0x0118).
inline constexpr uint32_t kFibFlags = 0x000A;     // bit 0x0200 fWhichTblStm
inline constexpr uint16_t kFibWhichTable = 0x0200;
inline constexpr uint32_t kFibHeadBytes = 20;
inline constexpr uint32_t kFib97FcCmds = 0x015A;  // command data in the table stream
inline constexpr uint32_t kFib97LcbCmds = 0x015E;

// True when the FIB head (kFibHeadBytes) names "1Table" as the table stream.
bool usesOneTable(const uint8_t *fibHead);

// A Word 6/95 "WordDocument" stream held whole: the command data's length
// becomes 2 and the byte after its first one the end mark, so Word finds an
// empty command table. A stream too short for that FIB stays as it is.
void neutraliseWord6Commands(std::vector<uint8_t> &wordDocument);

}  // namespace varnoq::word
