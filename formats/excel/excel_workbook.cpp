#include "formats/excel/excel_workbook.h"

#include <algorithm>
#include <cstring>

#include "base/byte_buffer.h"
#include "platform/platform.h"

namespace varnoq {

namespace {

constexpr uint32_t kRecordHeaderSize = 4;  // MS-XLS 2.1.4: 16-bit type, 16-bit data length

struct Record {
    uint64_t position;  // of the header
    uint16_t type;
    uint16_t length;
    uint64_t data() const { return position + kRecordHeaderSize; }
};

// The "Workbook" walks: a record is examined only while position + 4 +
// length < stream length; the walk stops at the first record that does
// not fit, or at EOF (which the visitor does not see).
template <typename Visit>
void walkFitting(const uint8_t *bytes, uint32_t length, uint64_t from, Visit visit) {
    uint64_t pos = from;
    while (pos + kRecordHeaderSize <= length) {
        const Record r{pos, le16(bytes + pos), le16(bytes + pos + 2)};
        if (r.data() + r.length >= length || r.type == kBiffEof) return;
        visit(r);
        pos = r.data() + r.length;
    }
}

}  // namespace

std::vector<std::u16string> parseBookProjectNames(const uint8_t *bytes, uint32_t length) {
    std::vector<std::u16string> names;
    if (bytes == nullptr) return names;
    // "Book" walk: on while a 4-byte header fits, each record passed over
    // by its length.
    uint64_t pos = 0;
    while (pos + kRecordHeaderSize <= length) {
        const uint16_t type = le16(bytes + pos);
        const uint16_t dataLength = le16(bytes + pos + 2);
        if (type == kBiffEof) break;
        const uint64_t data = pos + kRecordHeaderSize;
        if (type == kBiffObProj) {
            if (dataLength == 0) {
                names.emplace_back(u"_VBA_PROJECT");
            } else {
                // As many bytes as the record holds and the stream still
                // contains; the conversion ends at the first zero byte.
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(dataLength, length - data));
                names.push_back(platform::multibyteToUtf16(bytes + data, n));
            }
        }
        pos = data + dataLength;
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
        if (!loadLe16(bytes, length, uint64_t{bof} + kRecordHeaderSize + kBofSheetType, bofType)) return;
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
        storeLe16(bytes, length, uint64_t{sheet.bofPosition} + kRecordHeaderSize + kBofSheetType, kBofTypeWorksheet);
        const uint64_t typeByte = uint64_t{sheet.boundSheetPosition} + kRecordHeaderSize + kBoundSheetType;
        if (typeByte < length) bytes[typeByte] = 0x00;
    }
    walkFitting(bytes, length, 0, [&](const Record &r) {
        if (r.type != kBiffLbl || r.length < 2) return;
        if ((le16(bytes + r.data() + kLblOptions) & kLblBuiltIn) == 0) return;
        std::memset(bytes + r.data(), 0, r.length);
    });
}

}  // namespace varnoq
