#include "formats/word/word_document.h"

#include <algorithm>
#include <limits>

#include "base/byte_buffer.h"
#include "formats/format_limits.h"

namespace varnoq {

namespace {

constexpr uint32_t kFibFieldsRead = 6;  // six 16-bit fields at 0, present but not examined
constexpr uint32_t kType3EntrySize = 14;
constexpr uint32_t kType5EntrySize = 12;
constexpr uint16_t kWideNames = 0xFFFF;

// Table positions are compared as signed 32-bit numbers.
int32_t signed32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Skips n bytes that must be present; a record that cannot be read whole
// ends the walk.
bool skipPresent(MemoryCursor &c, uint64_t n) {
    if (c.remaining() < n) return false;
    c.seek(static_cast<int64_t>(n), SeekFrom::Current);
    return true;
}

enum class Step { Next, End };

// Type 3: 8-bit count n, 14 n bytes; then 8-bit b; b 0 is followed by c,
// which belongs to the record only when it is 2 (then a second b follows);
// b > 0 is followed by 4 b + 1 bytes.
Step skipType3(MemoryCursor &c) {
    uint8_t n = 0, b = 0;
    if (!c.readU8(n) || !skipPresent(c, kType3EntrySize * uint64_t{n}) || !c.readU8(b)) return Step::End;
    if (b == 0) {
        uint8_t extra = 0;
        if (!c.readU8(extra)) return Step::End;
        if (extra != 2) {
            c.seek(-1, SeekFrom::Current);
            return Step::Next;
        }
        if (!c.readU8(b)) return Step::End;
    }
    if (b > 0 && !skipPresent(c, 4 * uint64_t{b} + 1)) return Step::End;
    return Step::Next;
}

// Type 16: a byte-counted name section. Its end is S bytes after the first
// count, S being the last count read as a signed 16-bit number, so a count
// of 0x8000 or more ends the section at once.
Step skipNames(MemoryCursor &c) {
    const int64_t start = c.position();
    uint16_t size = 0;
    if (!c.readU16(size)) return Step::End;
    const bool wide = size == kWideNames;
    if (wide && !c.readU16(size)) return Step::End;
    const int32_t end = signed32(start + static_cast<int16_t>(size));
    while (signed32(c.position()) < end) {
        uint8_t n = 0;
        if (!c.readU8(n)) return Step::End;
        const uint64_t textBytes = wide ? 1 + 2 * uint64_t{n} : uint64_t{n};
        uint16_t number = 0;
        if (!skipPresent(c, textBytes) || !c.readU16(number)) return Step::End;
    }
    return Step::Next;
}

// Type 17: 16-bit count; entries of a 16-bit number, 8-bit length L, L
// bytes and one further byte.
Step skipType17(MemoryCursor &c) {
    uint16_t count = 0;
    if (!c.readU16(count)) return Step::End;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t number = 0;
        uint8_t n = 0;
        if (!c.readU16(number) || !c.readU8(n) || !skipPresent(c, uint64_t{n} + 1)) return Step::End;
    }
    return Step::Next;
}

}  // namespace

std::vector<MacroRecord> parseWordMacroTable(const uint8_t *bytes, uint32_t length) {
    std::vector<MacroRecord> records;
    if (bytes == nullptr || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return records;
    MemoryCursor c(bytes, static_cast<int32_t>(length));

    for (uint32_t i = 0; i < kFibFieldsRead; ++i) {
        uint16_t field = 0;
        if (!c.readU16(field)) return records;
    }
    if (c.seek(kWordMacroTablePosition, SeekFrom::Start) < 0) return records;
    uint32_t tablePos = 0, tableLength = 0;
    if (!c.readU32(tablePos) || !c.readU32(tableLength)) return records;
    if (tablePos >= 0x80000000u || c.seek(tablePos, SeekFrom::Start) < 0) return records;
    const int32_t tableEnd = signed32(int64_t{tablePos} + tableLength);

    uint8_t first = 0;
    if (!c.readU8(first)) return records;
    if (signed32(c.position()) >= tableEnd) return records;

    // Descriptors of the last macro list read (offset 20, length 12).
    std::vector<uint8_t> macroList;
    for (;;) {
        uint8_t type = 0;
        if (!c.readU8(type)) return records;  // drops a macro list read earlier too
        Step step = Step::Next;
        switch (type) {
        case kWordMacroList: {
            // A list that cannot be read whole drops the macro list.
            macroList.clear();
            uint16_t count = 0;
            if (!c.readU16(count) || c.remaining() < uint64_t{kWordMacroDescriptorSize} * count) {
                step = Step::End;
                break;
            }
            const uint64_t listSize = uint64_t{kWordMacroDescriptorSize} * count;
            const uint8_t *list = bytes + c.position();
            macroList.assign(list, list + listSize);
            c.seek(static_cast<int64_t>(listSize), SeekFrom::Current);
            break;
        }
        case kWordMenuItems: step = skipType3(c); break;
        case kWordKeys: {
            uint16_t count = 0;
            if (!c.readU16(count) || !skipPresent(c, uint64_t{kType5EntrySize} * count)) step = Step::End;
            break;
        }
        case kWordNames: step = skipNames(c); break;
        case kWordToolbars: step = skipType17(c); break;
        default: step = Step::End; break;  // 18, 64 and unlisted types end the table
        }
        if (step == Step::End) break;
        if (signed32(c.position()) >= tableEnd) break;
    }

    for (std::size_t d = 0; d + kWordMacroDescriptorSize <= macroList.size(); d += kWordMacroDescriptorSize) {
        const uint32_t textLength = le32(macroList.data() + d + kWordDescriptorTextLength);
        const uint32_t textOffset = le32(macroList.data() + d + kWordDescriptorTextOffset);
        // A text the stream cannot hold could never be read whole: leave it
        // out instead of letting the glue allocate its length.
        if (uint64_t{textOffset} + textLength > length) continue;
        MacroRecord record;
        record.name = u"WordDocument";
        record.offset = textOffset;
        record.length = textLength;
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<ByteSpan> wordTextWindow(uint32_t streamLength) {
    if (streamLength < limits::kWordWindowStart) return std::nullopt;
    const uint32_t end = std::min(streamLength, limits::kWordWindowEnd);
    return ByteSpan{limits::kWordWindowStart, end - limits::kWordWindowStart};
}

}  // namespace varnoq
