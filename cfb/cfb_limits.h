// Bounds of the byte sources and of the compound-file reader, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/limits.h"

namespace varnoq::limits {

// Byte sources
inline constexpr uint32_t kCacheLimit = 0x100000;         // files below 1 MiB are read whole once
// Blocks of 64 bytes whose CRC-32 a cleaning scan keeps to see that what it
// overwrites is what it read: 4 Mi blocks (the first 256 MiB, 16 MiB kept).
inline constexpr std::size_t kRememberedBlocks = std::size_t{1} << 22;
// Compound files
inline constexpr uint32_t kSectorSize = 512;              // version 3 sectors, and the header of every file
inline constexpr uint32_t kMaxSectorSize = 4096;          // version 4 sectors (read, never edited)
inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kHeaderDifatEntries = 109;      // FAT sectors named by the header
inline constexpr uint32_t kFatEntriesPerSector = 128;     // per 512-byte sector (1,024 per 4,096-byte sector)
inline constexpr uint32_t kMaxDifatSectors = 8;           // of 512 bytes: 0x80000 bytes of extended FAT at most
inline constexpr uint32_t kMaxExtendedFatBytes = 0x80000; // the same bound in bytes; version 4 files get no DIFAT
inline constexpr uint32_t kMaxDirectorySectors = 10000;   // directory chain is cut there
inline constexpr uint32_t kSectorVisitLimit = 200000;     // visited sets of chains: larger numbers raise
inline constexpr uint32_t kEntryVisitLimit = 10000;       // visited set of directory entries: larger ids raise
inline constexpr uint32_t kDirectoryEntrySize = 128;
inline constexpr uint32_t kNameUnits = 32;                // directory entry names, in UTF-16 units

}  // namespace varnoq::limits
