// Signature matching with entries taken from the input: a count byte (1
// to 4 entries), 48 bytes of three sub-signatures per entry (the record
// layout), then the span. Windows reach past the span's end, before its
// start, and slack up to 65,535.
#include <cstring>
#include <vector>

#include "engine/signatures/signature_match.h"
#include "engine/signatures/signature_format.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t count = (data[0] & 3u) + 1;
    const size_t header = 1 + count * 3 * sigfile::kSubSignatureSize;
    if (size < header) return 0;
    SignatureList list(count);
    for (size_t i = 0; i < count; ++i) {
        list[i].identifier = static_cast<uint32_t>(i);
        list[i].group = 6;
        std::memcpy(list[i].name.data(), "Fuzz", 4);
        for (size_t k = 0; k < 3; ++k)
            list[i].subs[k] = sigfile::decodeSubSignature(data + 1 + (i * 3 + k) * sigfile::kSubSignatureSize);
    }
    // The span is copied to a block of its own size so that ASan sees any
    // read past its end.
    const std::vector<uint8_t> span(data + header, data + size);
    std::vector<char> name(64, 'x');
    ScanContext context;
    context.nameOut = name.data();
    const int hit = matchSignatures(span.empty() ? nullptr : span.data(),
                                             static_cast<uint32_t>(span.size()), &list, context);
    FUZZ_CHECK(hit == 0 || hit == 1);
    if (hit == 1) {
        FUZZ_CHECK(context.detected == 1 && context.virusId >= varnoq::kVirusIdBase && context.virusId < varnoq::kVirusIdBase + 4);
        FUZZ_CHECK(std::strncmp(name.data(), "Fuzz", 5) == 0);
    } else {
        FUZZ_CHECK(context.detected == 0 && name[0] == 'x');
    }
    return 0;
}
