// VBA projects of Office 97 and later: the module list from a
// "_VBA_PROJECT" stream (its performance cache), and the decompression of
// a module's source (MS-OVBA 2.4.1). Pure functions over bytes; the
// probe lives in engine/probes/vba_project_probe.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"
#include "formats/macro_record.h"
#include "base/work_budget.h"
#include "formats/format_limits.h"

namespace varnoq {

// One version number a "_VBA_PROJECT" stream can carry (the 32-bit
// little-endian value at byte 2). Only the byte order is used; the release
// and the VBA generation are kept for reference.
struct KnownVbaVersion {
    uint32_t version;
    const char *release;
    int generation;
    bool bigEndian;  // Macintosh Office writes every number after the version big-endian
};

inline constexpr std::array<KnownVbaVersion, 14> KnownVbaVersions{{
    {0x0100005E, "Office 97", 5, false},
    {0x0100005F, "Office 97 SR1", 5, false},
    {0x01000065, "Office 2000 alpha?", 6, false},
    {0x0100006B, "Office 2000 beta?", 6, false},
    {0x0100006D, "Office 2000", 6, false},
    {0x0100006F, "Office 2000", 6, false},
    {0x01000070, "Office XP beta 1/2", 6, false},
    {0x01000073, "Office XP", 6, false},
    {0x01000076, "Office 2003", 6, false},
    {0x01000079, "Office 2003", 6, false},
    {0x0E000060, "MacOffice 98", 5, true},
    {0x0E000062, "MacOffice 2001", 5, true},
    {0x0E000063, "MacOffice X", 6, true},
    {0x0E000064, "MacOffice 2004", 6, true},
}};

// Byte order of a project with this version: the first table row that
// names it, else its top byte (0x01 little-endian, 0x0E big-endian).
// nullopt rejects the stream. true = big-endian.
std::optional<bool> vbaVersionIsBigEndian(uint32_t version);

// Passes the library reference strings ("*\G", "*\H", "*\C", "*\D", each
// optionally followed by an identifier marker) from the cursor's position.
// false when a required read fails (the stream then yields no modules).
bool skipReferenceStrings(MemoryCursor &cursor, bool bigEndian);

// The modules a "_VBA_PROJECT" stream lists, in stream order: name (at most
// 32 units; big-endian projects' 8-bit names converted with the process's
// multibyte code page) and source offset. Malformed streams yield fewer or
// no records; never fails otherwise. Streams longer than INT32_MAX bytes
// yield nothing (the glue caps record streams at 10,000,000 bytes anyway).
std::vector<MacroRecord> parsePerformanceCache(const uint8_t *bytes, uint32_t length);

// Decompresses the source that occupies module[offset..length) (an
// MS-OVBA compressed container; its signature byte is not tested).
// nullopt means no text: a chunk header or copy token cut off by the end of
// the stream, a copy token reaching back before the first byte its chunk
// produced (malformed; rejected rather than decoded against a zero-filled
// history), output beyond maxOutput bytes, an allocation failure, or no
// output at all (an empty container, offset >= length). A chunk that ends
// early together with the stream keeps what it produced. maxOutput exists
// so tests can show the cap without producing 256 MiB. Each chunk's output
// is charged to budget before it is kept; a refused charge is no text.
std::optional<ByteBuffer> decompressModuleSource(const uint8_t *module, uint32_t length, uint32_t offset,
                                                 uint32_t maxOutput = limits::kMaxExtractedOutput,
                                                 WorkBudget *budget = nullptr);

}  // namespace varnoq
