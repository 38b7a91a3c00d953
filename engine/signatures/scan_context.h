// Request and answer block of one scan: what a signature match fills in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varnoq/engine.hpp"

namespace varnoq {

struct ScanContext {
    uint8_t detected = 0;
    uint8_t cleaned = 0;
    uint32_t virusId = 0;
    char *nameOut = nullptr;      // 64 bytes: the caller's virusName field
    uint32_t scanFlags = 0;       // carried, read by nothing
    uint32_t cleanRequested = 0;  // bit 0: clean an infected document
    // Encrypted documents: the passwords to try before the defaults (may be
    // null), and what came of it.
    const std::vector<std::u16string> *passwords = nullptr;
    EncryptionReport encryption;
};

}  // namespace varnoq
