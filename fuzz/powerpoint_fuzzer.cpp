// collectPowerPointStorages over arbitrary "PowerPoint Document" bytes.
#include "formats/powerpoint/powerpoint.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;
    const auto storages = collectPowerPointStorages(data, static_cast<uint32_t>(size));
    for (const ByteBuffer &b : storages) FUZZ_CHECK(b.length() <= limits::kMaxExtractedOutput);
    return 0;
}
