#include "testing/biff_builder.h"

namespace varnoq::test {

namespace {
void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x));
    put16(v, static_cast<uint16_t>(x >> 16));
}
}  // namespace

uint32_t BiffBuilder::recordWithLength(uint16_t type, uint16_t declaredLength, const std::vector<uint8_t> &data) {
    const auto at = size();
    put16(out_, type);
    put16(out_, declaredLength);
    out_.insert(out_.end(), data.begin(), data.end());
    return at;
}

uint32_t BiffBuilder::record(uint16_t type, const std::vector<uint8_t> &data) {
    return recordWithLength(type, static_cast<uint16_t>(data.size()), data);
}

uint32_t BiffBuilder::bof(uint16_t sheetType, uint16_t version) {
    std::vector<uint8_t> d;
    put16(d, version);
    put16(d, sheetType);
    put16(d, 0x0DBB);  // rupBuild
    put16(d, 0x07CC);  // rupYear
    put32(d, 0);
    put32(d, 0x06);
    return record(0x0809, d);
}

uint32_t BiffBuilder::eof() { return record(0x000A, {}); }

uint32_t BiffBuilder::obProj(const std::string &storageName) {
    return record(0x00D3, std::vector<uint8_t>(storageName.begin(), storageName.end()));
}

uint32_t BiffBuilder::boundSheet(uint32_t bofPosition, uint8_t sheetType, const std::string &name) {
    std::vector<uint8_t> d;
    put32(d, bofPosition);
    d.push_back(0x00);       // hsState: visible
    d.push_back(sheetType);  // dt
    d.push_back(static_cast<uint8_t>(name.size()));
    d.push_back(0x00);       // 8-bit characters
    d.insert(d.end(), name.begin(), name.end());
    return record(0x0085, d);
}

void BiffBuilder::setBoundSheetBof(uint32_t boundSheetRecord, uint32_t bofPosition) {
    for (int i = 0; i < 4; ++i) out_[boundSheetRecord + 4u + static_cast<uint32_t>(i)] = static_cast<uint8_t>(bofPosition >> (8 * i));
}

uint32_t BiffBuilder::formula(const std::vector<uint8_t> &data) { return record(0x0006, data); }

uint32_t BiffBuilder::lbl(uint16_t options, const std::string &name) {
    std::vector<uint8_t> d;
    put16(d, options);
    d.push_back(0);  // chKey
    d.push_back(static_cast<uint8_t>(name.size()));
    put16(d, 0);     // cce
    put16(d, 0);
    put16(d, 0);     // itab
    put32(d, 0);
    d.push_back(0);  // 8-bit characters
    d.insert(d.end(), name.begin(), name.end());
    return record(0x0018, d);
}

BuiltWorkbook buildWorkbook(const WorkbookLayout &layout) {
    BiffBuilder b;
    BuiltWorkbook w;
    b.bof(0x0005);
    for (std::size_t i = 0; i < layout.sheets.size(); ++i)
        w.boundSheets.push_back(b.boundSheet(0, layout.sheets[i].boundSheetType, "Sheet" + std::to_string(i + 1)));
    for (uint16_t options : layout.labelOptions) w.labels.push_back(b.lbl(options));
    b.eof();
    for (std::size_t i = 0; i < layout.sheets.size(); ++i) {
        const auto bof = b.bof(layout.sheets[i].bofType);
        b.setBoundSheetBof(w.boundSheets[i], bof);
        w.bofs.push_back(bof);
        w.formulas.emplace_back();
        for (const auto &f : layout.sheets[i].formulas) w.formulas.back().push_back(b.formula(f));
        b.eof();
    }
    b.rawBytes(std::vector<uint8_t>(layout.trailingBytes, 0));
    w.bytes = b.bytes();
    return w;
}

}  // namespace varnoq::test
