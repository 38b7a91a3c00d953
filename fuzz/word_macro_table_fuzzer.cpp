// parseWordMacroTable (and the text window) over arbitrary "WordDocument"
// stream bytes: every record it returns lies inside the stream.
#include "formats/word/word_document.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    for (const MacroRecord &r : parseWordMacroTable(data, length)) {
        FUZZ_CHECK(r.offset <= length && r.length <= length - r.offset);
    }
    if (const auto window = wordTextWindow(length)) {
        FUZZ_CHECK(window->offset <= length && window->length <= length - window->offset);
    }
    return 0;
}
