// scanMacroHeuristics over arbitrary text (decompressed VBA source).
#include "engine/signatures/macro_heuristics.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kHeuristicMaxText) return 0;  // the probe's bound
    (void)scanMacroHeuristics(data, static_cast<uint32_t>(size));
    return 0;
}
