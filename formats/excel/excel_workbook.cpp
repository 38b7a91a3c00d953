#include "formats/excel/excel_workbook.h"

#include <cstring>

#include "base/byte_buffer.h"
#include "formats/excel/biff_records.h"
#include "platform/platform.h"

namespace varnoq {

namespace {

using biff::Record;
using biff::RecordReader;

// The "Workbook" walks examine a record only while its data ends before the
// stream does: stricter than the reader's fit rule (a record ending exactly
// at the stream's end is not examined), and the walk stops at the first
// record that does not fit, or at EOF (which the visitor does not see).
template <typename Visit>
void walkFitting(const uint8_t *bytes, uint32_t length, uint64_t from, Visit visit) {
    RecordReader reader(bytes, length, from);
    for (auto r = reader.next(); r && r->end() < length; r = reader.next()) visit(*r);
}

}  // namespace

std::vector<std::u16string> parseBookProjectNames(const uint8_t *bytes, uint32_t length) {
    std::vector<std::u16string> names;
    if (bytes == nullptr) return names;
    // "Book" walk: every record whose header fits; a name takes as many
    // data bytes as the record holds and the stream still contains (the
    // conversion ends at the first zero byte).
    RecordReader reader(bytes, length);
    while (const auto r = reader.next()) {
        if (r->type != kBiffObProj) continue;
        if (r->length == 0)
            names.emplace_back(u"_VBA_PROJECT");
        else
            names.push_back(platform::multibyteToUtf16(bytes + r->data(), reader.available(*r)));
    }
    return names;
}

std::vector<MacroSheetCandidate> findMacroSheets(const uint8_t *bytes, uint32_t length) {
    std::vector<MacroSheetCandidate> sheets;
    if (bytes == nullptr) return sheets;
    walkFitting(bytes, length, 0, [&](const Record &r) {
        // The fields must lie in the record's data.
        if (r.type != kBiffBoundSheet8 || r.length <= kBoundSheetType) return;
        if (bytes[r.data() + kBoundSheetType] != kSheetTypeMacro) return;
        const uint32_t bof = le32(bytes + r.data() + kBoundSheetBofPosition);
        // The BOF is recognised by its position, not by its type value.
        uint16_t bofType = 0;
        if (!loadLe16(bytes, length, uint64_t{bof} + biff::kRecordHeaderSize + kBofSheetType, bofType)) return;
        if (bofType != kBofTypeMacroSheet) return;
        sheets.push_back({static_cast<uint32_t>(r.position), bof});
    });
    return sheets;
}

void neutraliseMacroSheet(uint8_t *bytes, uint32_t length, const MacroSheetCandidate &sheet, bool clean) {
    if (bytes == nullptr) return;
    if (clean) {
        walkFitting(bytes, length, sheet.bofPosition, [&](const Record &r) {
            if (r.type != kBiffFormula) return;
            std::memset(bytes + r.data(), 0, r.length);
            storeLe16(bytes, length, r.position, kBiffNeutralised);
        });
        const uint64_t bofType = uint64_t{sheet.bofPosition} + biff::kRecordHeaderSize + kBofSheetType;
        storeLe16(bytes, length, bofType, kBofTypeWorksheet);
        const uint64_t typeByte = uint64_t{sheet.boundSheetPosition} + biff::kRecordHeaderSize + kBoundSheetType;
        if (typeByte < length) bytes[typeByte] = 0x00;
    }
    walkFitting(bytes, length, 0, [&](const Record &r) {
        if (r.type != kBiffLbl || r.length < 2) return;
        if ((le16(bytes + r.data() + kLblOptions) & kLblBuiltIn) == 0) return;
        std::memset(bytes + r.data(), 0, r.length);
    });
}

}  // namespace varnoq
