// Bounds of the package (ZIP and XML) reader, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/limits.h"

namespace varnoq::limits {

// Packages (OOXML: a ZIP of XML parts and embedded binaries)
inline constexpr uint32_t kMaxPackageBytes = 512u << 20;  // a package is read into memory whole to be scanned
                                                          // (and rebuilt there when cleaned); larger ones are not read
                                                          // (and rebuilt there when cleaned); larger ones are not read
inline constexpr uint32_t kMaxPackageMembers = 65535;     // the most a ZIP without ZIP64 records holds; Office never
                                                          // writes more, and each member costs a directory lookup
                                                          // writes more, and each member costs a directory lookup
inline constexpr uint32_t kMaxXmlPart = 16u << 20;        // content types, relationships, workbook.xml: parsed whole
inline constexpr uint32_t kMaxInflatedPerMember = kMaxExtractedOutput; // same cap as the other extracted output
inline constexpr uint32_t kPackageInflateRatio = 100;     // bytes inflated per package: 100 x its size (plus the floor),
inline constexpr uint64_t kPackageInflateFloor = 64u << 20; // which real documents stay far below (XML deflates
                                                          // about 10:1) and where a ZIP bomb (up to 1032:1) stops
                                                          // about 10:1) and where a ZIP bomb (up to 1032:1) stops
inline constexpr uint64_t kPackageInflateCeiling = 2ull << 30; // ... and never more than this per scan
inline constexpr uint32_t kMaxRelationshipParts = 10000;  // .rels parts read while cleaning one package

}  // namespace varnoq::limits
