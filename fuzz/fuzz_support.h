// Shared pieces of the fuzz targets: signature databases built in code,
// a private scratch folder for the targets that need a real file, and the
// one way a target reports a broken property (abort, so that libFuzzer and
// the replay runner both see a crash).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/byte_buffer.h"
#include "engine/signatures/signature_format.h"
#include "varnoq/engine.hpp"

namespace varnoq::fuzz {

// Every group 0..8 holds entries: four-byte patterns anywhere in the first
// 64 KiB of a span (a fuzzer finds them through its comparison tracing,
// since the anchor is the whole pattern), an entry of three sub-signatures
// at fixed offsets, a pattern shorter than its four-byte anchor, and
// patterns of common spans (zero runs, the start of a VBA source). The
// memory scan target uses it.
sigfile::Images patternDatabase();

// One entry per group whose first sub-signature has length 0: it matches
// every non-empty span, so whatever span a probe extracts first is a
// finding and the cleaner of that kind runs.
sigfile::Images matchEverythingDatabase();

// Loads the images into the engine; aborts the process when that fails
// (a target without its database would test nothing).
void loadOrDie(Engine &engine, const sigfile::Images &images);

// A folder made with mkdtemp (mode 0700) under $TMPDIR or /tmp, once per
// process, removed at exit.
const std::filesystem::path &scratchFolder();

// The file's size, or -1 when it cannot be read.
int64_t fileSize(const std::filesystem::path &path);

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace varnoq::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::varnoq::fuzz::fail(#condition, __FILE__, __LINE__))
