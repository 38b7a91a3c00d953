// BIFF record streams (MS-XLS 2.1.4) for Excel fixtures: Excel 5/95
// "Book" streams with ObProj records and Excel 97-2003 "Workbook" streams
// with BoundSheet8, BOF, Formula, Lbl and EOF records. Every call appends
// one record and returns the stream position of its header.
//
//   BiffBuilder b;
//   b.bof(0x0005);
//   auto sheet = b.boundSheet(0, 0x01, "Macro1");
//   b.eof();
//   b.setBoundSheetBof(sheet, b.bof(0x0040));
//   b.formula({1, 2, 3}); b.eof();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnoq::test {

class BiffBuilder {
public:
    uint32_t record(uint16_t type, const std::vector<uint8_t> &data);
    // A header whose length field says `declaredLength` but with `data` behind it.
    uint32_t recordWithLength(uint16_t type, uint16_t declaredLength, const std::vector<uint8_t> &data);

    uint32_t bof(uint16_t sheetType, uint16_t version = 0x0600);  // MS-XLS 2.4.21, 16 bytes
    uint32_t eof();
    uint32_t obProj(const std::string &storageName);  // data: the name bytes (empty: no data)
    uint32_t boundSheet(uint32_t bofPosition, uint8_t sheetType, const std::string &name = "Sheet");
    void setBoundSheetBof(uint32_t boundSheetRecord, uint32_t bofPosition);
    uint32_t formula(const std::vector<uint8_t> &data);
    uint32_t lbl(uint16_t options, const std::string &name = "Auto_Open");
    void rawBytes(const std::vector<uint8_t> &b) { out_.insert(out_.end(), b.begin(), b.end()); }

    uint32_t size() const { return static_cast<uint32_t>(out_.size()); }
    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

// A "Workbook" stream: globals (BOF, BoundSheet8 per sheet, Lbl records,
// EOF), then each sheet (BOF, Formula records, EOF), plus trailing bytes
// so that the last EOF is not the last record of the stream.
struct WorkbookSheet {
    uint8_t boundSheetType = 0x00;  // 0x00 worksheet, 0x01 macro sheet, 0x06 VBA module
    uint16_t bofType = 0x0010;      // 0x0010 worksheet, 0x0040 macro sheet
    std::vector<std::vector<uint8_t>> formulas;
};
struct WorkbookLayout {
    std::vector<WorkbookSheet> sheets;
    std::vector<uint16_t> labelOptions;  // one Lbl record per entry
    std::size_t trailingBytes = 16;
};
struct BuiltWorkbook {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> boundSheets;  // record positions, per sheet
    std::vector<uint32_t> bofs;         // BOF positions, per sheet
    std::vector<uint32_t> labels;       // Lbl record positions
    std::vector<std::vector<uint32_t>> formulas;  // Formula record positions, per sheet
};
BuiltWorkbook buildWorkbook(const WorkbookLayout &layout);

}  // namespace varnoq::test
