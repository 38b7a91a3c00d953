// Bounds of the shared buffers and of the work budget every layer charges, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnoq::limits {

inline constexpr uint32_t kBufferGrowthStep = 2000000;    // ByteBuffer grows in these steps
inline constexpr uint32_t kMaxExtractedOutput = 256u << 20; // decompressed source / inflated storage cap
// Work budget of one scan, in units of about one byte of work (a byte read,
// decompressed, inflated or matched costs 1). Floor and growth are chosen
// so that no real document needs a tenth of its budget, while the worst a
// hostile file can build ends in well under a second per megabyte.
inline constexpr uint64_t kWorkFloor = 16u << 20;          // any document: about 0.05 s of work
inline constexpr uint64_t kWorkPerDocumentByte = 64;       // and this much more per byte of it
inline constexpr uint64_t kWorkPerRecord = 64;             // a module record, macro descriptor, sheet or name walked
inline constexpr uint64_t kWorkPerNode = 8;                // a directory node visited by a search
inline constexpr uint64_t kWorkPerRemembered = 512;        // a piece of work noted as done (bounds that memory)
inline constexpr uint64_t defaultWorkUnits(uint64_t documentBytes) {
    return kWorkFloor + kWorkPerDocumentByte * documentBytes;
}

}  // namespace varnoq::limits
