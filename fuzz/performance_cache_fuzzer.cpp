// parsePerformanceCache over arbitrary "_VBA_PROJECT" stream bytes.
#include "formats/vba/vba_project.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;  // the probe never parses more
    const auto records = parsePerformanceCache(data, static_cast<uint32_t>(size));
    FUZZ_CHECK(records.size() <= limits::kMaxModules);
    for (const MacroRecord &r : records) FUZZ_CHECK(r.name.size() <= limits::kModuleNameUnits);
    return 0;
}
