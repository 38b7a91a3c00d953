// Where the fields of the MS-CFB header (2.2) and of a directory entry
// (2.6.1) lie: the reader, the allocation tables and the editor share them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnoq::cfb {

// Header fields (offsets in the first 512 bytes).
inline constexpr std::size_t kHeaderMajorVersion = 0x1A;
inline constexpr std::size_t kHeaderSectorShift = 0x1E;
inline constexpr std::size_t kHeaderMiniSectorShift = 0x20;
inline constexpr std::size_t kHeaderFatSectorCount = 0x2C;
inline constexpr std::size_t kHeaderFirstDirectorySector = 0x30;
inline constexpr std::size_t kHeaderMiniStreamCutoff = 0x38;
inline constexpr std::size_t kHeaderFirstMiniFatSector = 0x3C;
inline constexpr std::size_t kHeaderMiniFatSectorCount = 0x40;
inline constexpr std::size_t kHeaderFirstDifatSector = 0x44;
inline constexpr std::size_t kHeaderDifatSectorCount = 0x48;
inline constexpr std::size_t kHeaderDifat = 0x4C;

// Directory entry fields (offsets in a 128-byte entry).
inline constexpr std::size_t kEntryName = 0x00;
inline constexpr std::size_t kEntryNameBytes = 64;
inline constexpr std::size_t kEntryNameLength = 0x40;
inline constexpr std::size_t kEntryType = 0x42;
inline constexpr std::size_t kEntryColour = 0x43;
inline constexpr std::size_t kEntryLeft = 0x44;
inline constexpr std::size_t kEntryRight = 0x48;
inline constexpr std::size_t kEntryChild = 0x4C;
inline constexpr std::size_t kEntryStart = 0x74;
inline constexpr std::size_t kEntrySize = 0x78;

// Sector numbers with a meaning of their own; a link or stream field of
// 0xFFFFFFFF (kNoStream) names no entry.
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFree = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;

}  // namespace varnoq::cfb
