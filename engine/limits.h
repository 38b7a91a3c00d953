// Every bound the engine applies: its own here, the layers' below in their
// folders (included, so that one name space holds them all).
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/limits.h"
#include "cfb/cfb_limits.h"
#include "formats/format_limits.h"
#include "package/package_limits.h"

namespace varnoq::limits {

// Signature database
inline constexpr uint32_t kSignatureHeaderSize = 48;      // both files: 4 + 44 header bytes
inline constexpr uint32_t kIndexRecordSize = 32;          // enciphered name record
inline constexpr uint32_t kSignatureRecordSize = 56;      // group + three sub-signatures
inline constexpr uint32_t kSignatureGroups = 9;           // groups 0..8
inline constexpr uint32_t kVirusNameSize = 64;            // ScanResult.virusName
inline constexpr uint32_t kNameTextSize = 20;             // index record bytes 12..31
inline constexpr uint32_t kPathUnits = 260;               // path buffers of the exports (MAX_PATH)
inline constexpr uint32_t kMaxSignatureBody = 64u << 20;  // body of either file: 2M index / 1.2M signature records;
                                                          // a larger file is refused like a body without memory
inline constexpr uint32_t kHeuristicMinText = 1025;       // heuristic runs on 1,025..1,048,575 bytes
inline constexpr uint32_t kHeuristicMaxText = 1048575;
inline constexpr uint32_t kMaxDecryptedBytes = 256u << 20; // decrypted streams or package held in memory per scan
inline constexpr uint32_t kMaxPasswords = 64;             // given passwords tried per document
inline constexpr uint32_t kMaxPasswordUnits = 255;        // Office allows 255 characters
inline constexpr uint32_t kMaxContainerDepth = 3;         // package > embedded document > its embedded document
// Cleaning / desktop
inline constexpr uint32_t kMaxRescans = 19;               // a cleaned file is scanned again at most 19 times

}  // namespace varnoq::limits
