// One file through the engine: the scan, with --clean the engine's
// clean-and-rescan (Engine::cleanFile, as the desktop tool's worker does),
// and the move of a file that cannot be cleaned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/outcome.h"
#include "varnoq/engine.hpp"

namespace varnoq::cli {

struct ScanSettings {
    bool clean = false;
    // --move-uncleanable: where files that cannot be cleaned go.
    std::optional<std::filesystem::path> moveFolder;
    // Every scan's bounds: --max-scantime, and the interrupt flag.
    ScanLimits limits;
    // --alert-exceeds-max: a file a limit cut short is reported as the
    // finding kLimitsExceededName instead of as not fully scanned.
    bool alertExceedsMax = false;
    // --alert-encrypted-doc / --alert-macros.
    bool alertEncrypted = false;
    bool alertMacros = false;
};

// Scans one regular file. Never throws for a file-level problem: every
// failure is an Outcome with Status::Error.
Outcome scanOneFile(const Engine &engine, const std::filesystem::path &path, const ScanSettings &settings);

}  // namespace varnoq::cli
