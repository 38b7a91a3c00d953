// Byte-level cleaning of BIFF workbook streams held in memory: the records
// through which Excel reaches a VBA project and its module sheets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_buffer.h"

namespace varnoq::biff {

// BIFF records (MS-XLS 2.4): 16-bit type, 16-bit length, data.
inline constexpr uint16_t kRecordEof = 0x000A;
inline constexpr uint16_t kRecordObProj = 0x00D3;
inline constexpr uint16_t kRecordBoundSheet = 0x0085;
// What an ObProj record becomes: a record type the version ignores.
inline constexpr uint16_t kBookProjectReplacement = 0x00CD;      // Excel 5/95 "Book"
inline constexpr uint16_t kWorkbookProjectReplacement = 0x0022;  // Excel 97-2003 "Workbook"

// Walks the records from offset 0 while a whole 4-byte header lies inside
// and the record's data fits, up to the EOF record. A BOUNDSHEET that makes
// a VBA module sheet (type 6) becomes a chart sheet's type (2); each ObProj
// record goes to onProject with its position and data length.
template <typename OnProject>
void walkProjectRecords(std::vector<uint8_t> &bytes, OnProject onProject) {
    constexpr uint32_t kBoundSheetTypeAt = 9;  // record offset: data offset 5, BoundSheet8 dt
    constexpr uint8_t kSheetVbaModule = 6;
    constexpr uint8_t kSheetChart = 2;
    const uint64_t size = bytes.size();
    uint64_t at = 0;
    while (at + 4 <= size) {
        const uint16_t type = le16(bytes.data() + at);
        const uint16_t length = le16(bytes.data() + at + 2);
        if (at + 4 + length > size) break;  // left unchanged, and ends the walk
        if (type == kRecordEof) break;
        if (type == kRecordObProj) {
            onProject(static_cast<std::size_t>(at), length);
        } else if (type == kRecordBoundSheet && length + 4u > kBoundSheetTypeAt) {
            // Only a record whose own data holds the type byte: a shorter one
            // would have the byte of the next record changed.
            uint8_t &sheetType = bytes[static_cast<std::size_t>(at) + kBoundSheetTypeAt];
            if (sheetType == kSheetVbaModule) sheetType = kSheetChart;
        }
        at += 4u + length;
    }
}

// The walk above with every ObProj record's type replaced.
inline void hideProjectRecords(std::vector<uint8_t> &bytes, uint16_t replacement) {
    walkProjectRecords(bytes, [&](std::size_t at, uint16_t) { storeLe16(bytes.data(), bytes.size(), at, replacement); });
}

}  // namespace varnoq::biff
