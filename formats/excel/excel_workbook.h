// Excel BIFF record walks (MS-XLS 2.1.4): the VBA project storages an Excel
// 5/95 "Book" stream announces, the Excel 4.0 macro sheets an Excel 97-2003
// "Workbook" stream lists, and their neutralisation in a copy of the
// stream. Pure functions over bytes; the probe lives in
// excel_workbook_probe.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnoq {

// Record types (MS-XLS 2.3).
inline constexpr uint16_t kBiffFormula = 0x0006;      // MS-XLS 2.4.127 Formula
inline constexpr uint16_t kBiffEof = 0x000A;          // MS-XLS 2.4.103 EOF
inline constexpr uint16_t kBiffLbl = 0x0018;          // MS-XLS 2.4.150 Lbl
inline constexpr uint16_t kBiffNeutralised = 0x0022;  // type a neutralised Formula record receives
inline constexpr uint16_t kBiffBoundSheet8 = 0x0085;  // MS-XLS 2.4.28 BoundSheet8
inline constexpr uint16_t kBiffObProj = 0x00D3;       // MS-XLS 2.4.185 ObProj

// Field offsets inside a record's data.
inline constexpr uint32_t kBoundSheetBofPosition = 0;  // 32-bit stream position of the sheet's BOF
inline constexpr uint32_t kBoundSheetType = 5;         // 8-bit dt
inline constexpr uint32_t kBofSheetType = 2;           // 16-bit dt of MS-XLS 2.4.21 BOF
inline constexpr uint32_t kLblOptions = 0;             // 16-bit flags
inline constexpr uint16_t kLblBuiltIn = 0x0020;        // fBuiltin

inline constexpr uint8_t kSheetTypeMacro = 0x01;         // BoundSheet8 dt: Excel 4.0 macro sheet
inline constexpr uint16_t kBofTypeMacroSheet = 0x0040;   // BOF dt: macro sheet
inline constexpr uint16_t kBofTypeWorksheet = 0x0010;    // BOF dt: worksheet

// The project storage names of every ObProj record of a "Book" stream, in
// stream order: the record's data bytes (as many as the stream still
// holds) up to the first zero byte, converted with the process's multibyte
// code page, or u"_VBA_PROJECT" for a record without data. The walk goes
// on while a 4-byte record header fits and stops at EOF. A name can come
// out empty (data starting with a zero byte); the glue's lookup then finds
// nothing. Leaving out "dir*" entries of the storage is the glue's job.
std::vector<std::u16string> parseBookProjectNames(const uint8_t *bytes, uint32_t length);

// An Excel 4.0 macro sheet listed by a BoundSheet8 record.
struct MacroSheetCandidate {
    uint32_t boundSheetPosition = 0;  // stream position of the BoundSheet8 record header
    uint32_t bofPosition = 0;         // P: stream position of the sheet's BOF record header
};

// Every BoundSheet8 of a "Workbook" stream, in stream order, whose sheet
// type is 0x01 and whose BOF (P + 8 <= stream length) carries type 0x0040.
// Records are examined while position + 4 + data length < stream length;
// the walk stops at the first record that does not fit, or at EOF. A
// BoundSheet8 whose data is shorter than 6 bytes is passed over. The match
// input of a candidate is bytes[bofPosition..length).
std::vector<MacroSheetCandidate> findMacroSheets(const uint8_t *bytes, uint32_t length);

// Neutralises a matched macro sheet in the caller's copy of the stream.
// With clean: from P until EOF every Formula record gets zeroed data and
// type 0x0022, the BOF type at P + 6 becomes 0x0010 and the BoundSheet8
// type byte 0x00. Always (clean or not): from 0 until EOF every Lbl record
// with the built-in bit gets zeroed data. Same fit rule as findMacroSheets;
// the length never changes. Without clean the caller discards the copy.
void neutraliseMacroSheet(uint8_t *bytes, uint32_t length, const MacroSheetCandidate &sheet, bool clean);

}  // namespace varnoq
