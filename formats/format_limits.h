// Bounds of the format parsers, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/limits.h"

namespace varnoq::limits {

// Analysis
inline constexpr uint32_t kMaxRecordStream = 10000000;    // _VBA_PROJECT / WordDocument parsed whole
inline constexpr uint32_t kMaxModules = 10000;            // modules one project may list
inline constexpr uint32_t kModuleNameUnits = 32;          // MacroRecord name
inline constexpr uint32_t kMaxDirStream = 10000000;       // decompressed dir stream parsed whole, as the cache
inline constexpr uint32_t kMaxDirReferences = 10000;      // references one dir stream may list (a name each)
inline constexpr uint32_t kInflateChunk = 8192;           // PowerPoint inflation windows
inline constexpr uint32_t kWordWindowStart = 898;         // Word text window: bytes 898..1,983
inline constexpr uint32_t kWordWindowEnd = 1984;
// Encrypted documents
inline constexpr uint32_t kMaxGlobalsRecords = 64;        // FILEPASS follows BOF among the first globals records
inline constexpr uint32_t kMaxUserEdits = 10000;         // PowerPoint UserEditAtom chain (one per save)
inline constexpr uint32_t kMaxPersistObjects = 100000;    // PowerPoint persist objects decrypted one by one
inline constexpr uint32_t kMaxEncryptionDescriptor = 1u << 20; // agile XML descriptor (Office writes about 1 KiB)
inline constexpr uint32_t kMaxSpinCount = 10000000;       // MS-OFFCRYPTO's largest agile spin count; more is refused

}  // namespace varnoq::limits
