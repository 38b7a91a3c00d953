// Word "WordDocument" streams: the Word 6/95 macro table that the file
// information block points to, and the fixed text window after the
// 898-byte file information block. Pure functions over bytes; the probe
// glue lives in word_document_probe.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/macro_record.h"

namespace varnoq {

// Word 6/95 file information block fields (little-endian).
inline constexpr uint32_t kWordMacroTablePosition = 280;  // fcCmds: macro table offset in this stream
inline constexpr uint32_t kWordMacroTableLength = 284;    // lcbCmds: macro table length

// Macro table record types.
inline constexpr uint8_t kWordMacroList = 1;      // 16-bit count, 24-byte descriptors
inline constexpr uint8_t kWordMenuItems = 3;      // skipped
inline constexpr uint8_t kWordKeys = 5;           // 16-bit count, 12-byte entries, skipped
inline constexpr uint8_t kWordNames = 16;         // byte-counted name section, skipped
inline constexpr uint8_t kWordToolbars = 17;      // 16-bit count, numbered entries, skipped
inline constexpr uint8_t kWordTableEnd = 18;
inline constexpr uint8_t kWordTableEnd64 = 64;

inline constexpr uint32_t kWordMacroDescriptorSize = 24;
inline constexpr uint32_t kWordDescriptorTextLength = 12;  // descriptor offset of the text length
inline constexpr uint32_t kWordDescriptorTextOffset = 20;  // descriptor offset of the text position

// The macros of the last macro list in the table, in table order, each as
// {u"WordDocument", text position, text length}. Malformed tables yield
// fewer or no records. A descriptor whose text does not lie wholly inside
// this stream (position + length > length of the stream) is left out here,
// so the glue never allocates a length the stream cannot hold; it could
// never have been read whole anyway.
std::vector<MacroRecord> parseWordMacroTable(const uint8_t *bytes, uint32_t length);

// The text window of a "WordDocument" stream: bytes 898 up to 1,984, or to
// the end of a shorter stream. nullopt for a stream shorter than 898 bytes
// (skipped); a stream of exactly 898 bytes gives an empty window.
struct ByteSpan {
    uint32_t offset = 0;
    uint32_t length = 0;
};
std::optional<ByteSpan> wordTextWindow(uint32_t streamLength);

}  // namespace varnoq
