// The BIFF walks over arbitrary "Book" / "Workbook" stream bytes:
// parseBookProjectNames, findMacroSheets, and neutraliseMacroSheet on a
// copy, which never changes the length and never writes outside it.
#include <vector>

#include "formats/excel/excel_workbook.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    (void)parseBookProjectNames(data, length);
    const auto sheets = findMacroSheets(data, length);
    std::vector<uint8_t> copy;
    for (const MacroSheetCandidate &sheet : sheets) {
        FUZZ_CHECK(sheet.bofPosition <= length && length - sheet.bofPosition >= 8);
        FUZZ_CHECK(sheet.boundSheetPosition < length);
        for (bool clean : {false, true}) {
            copy.assign(data, data + size);
            neutraliseMacroSheet(copy.data(), length, sheet, clean);
            FUZZ_CHECK(copy.size() == size);
        }
    }
    // A candidate the walk did not produce (positions from the input).
    if (size >= 8) {
        MacroSheetCandidate made;
        made.boundSheetPosition = le32(data) % length;
        made.bofPosition = le32(data + 4) % length;
        copy.assign(data, data + size);
        neutraliseMacroSheet(copy.data(), length, made, true);
    }
    return 0;
}
