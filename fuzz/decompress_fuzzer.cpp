// decompressModuleSource: input = 32-bit little-endian source offset, then
// the module stream.
#include "formats/vba/vba_project.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t offset = 0;
    if (!loadLe32(data, size, 0, offset) || size > limits::kMaxRecordStream) return 0;
    const uint8_t *module = data + 4;
    const uint32_t length = static_cast<uint32_t>(size - 4);
    const auto text = decompressModuleSource(module, length, offset);
    if (text) {
        FUZZ_CHECK(text->length() > 0);
        FUZZ_CHECK(offset < length);
        // A chunk that produces anything takes more than 2 bytes and yields
        // at most 4,096: no runaway output.
        FUZZ_CHECK(uint64_t{text->length()} <= (uint64_t{length - offset} / 2 + 1) * 4096);
    }
    // The cap itself, cheaply: a small maximum refuses what passes it.
    const auto capped = decompressModuleSource(module, length, offset, 100);
    if (capped) FUZZ_CHECK(capped->length() <= 100);
    if (text && text->length() <= 100) FUZZ_CHECK(capped && capped->length() == text->length());
    return 0;
}
