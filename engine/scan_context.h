// Request and answer block of one scan.
#pragma once

#include <cstdint>

namespace varnoq {

struct ScanContext {
    uint8_t detected = 0;
    uint8_t cleaned = 0;
    uint32_t virusId = 0;
    char *nameOut = nullptr;      // 64 bytes: the caller's virusName field
    uint32_t scanFlags = 0;       // carried, read by nothing
    uint32_t cleanRequested = 0;  // bit 0: clean an infected document
};

}  // namespace varnoq
