// Byte-level cleaning of BIFF workbook streams held in memory: the records
// through which Excel reaches a VBA project and its module sheets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_buffer.h"
#include "formats/excel/biff_records.h"

namespace varnoq::biff {

// BIFF record types (MS-XLS 2.4); the EOF record is the reader's.
inline constexpr uint16_t kRecordObProj = 0x00D3;
inline constexpr uint16_t kRecordBoundSheet = 0x0085;
// What an ObProj record becomes: a record type the version ignores.
inline constexpr uint16_t kBookProjectReplacement = 0x00CD;      // Excel 5/95 "Book"
inline constexpr uint16_t kWorkbookProjectReplacement = 0x0022;  // Excel 97-2003 "Workbook"

// Walks the records from offset 0 up to the EOF record, and ends at the
// first record whose data does not fit (the reader's fits(): an edit must
// stay inside its own record), which is left unchanged. A BOUNDSHEET that
// makes a VBA module sheet (type 6) becomes a chart sheet's type (2); each
// ObProj record goes to onProject with its position and data length.
template <typename OnProject>
void walkProjectRecords(std::vector<uint8_t> &bytes, OnProject onProject) {
    constexpr uint32_t kBoundSheetTypeAt = 9;  // record offset: data offset 5, BoundSheet8 dt
    constexpr uint8_t kSheetVbaModule = 6;
    constexpr uint8_t kSheetChart = 2;
    RecordReader reader(bytes.data(), bytes.size());
    while (const auto r = reader.next()) {
        if (!reader.fits(*r)) break;
        const auto at = static_cast<std::size_t>(r->position);
        if (r->type == kRecordObProj) {
            onProject(at, r->length);
        } else if (r->type == kRecordBoundSheet && r->length + 4u > kBoundSheetTypeAt) {
            // Only a record whose own data holds the type byte: a shorter one
            // would have the byte of the next record changed.
            uint8_t &sheetType = bytes[at + kBoundSheetTypeAt];
            if (sheetType == kSheetVbaModule) sheetType = kSheetChart;
        }
    }
}

// The walk above with every ObProj record's type replaced.
inline void hideProjectRecords(std::vector<uint8_t> &bytes, uint16_t replacement) {
    walkProjectRecords(bytes, [&](std::size_t at, uint16_t) { storeLe16(bytes.data(), bytes.size(), at, replacement); });
}

}  // namespace varnoq::biff
