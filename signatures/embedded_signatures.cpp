// The resource scramble of the embedded signature files.
#include "signatures/embedded_signatures.h"

namespace varnoq::embedded {

void descramble(uint8_t *bytes, std::size_t size, uint8_t key) {
    if (bytes == nullptr) return;
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] ^ key);
}

std::vector<uint8_t> descrambled(const ScrambledImage &image) {
    std::vector<uint8_t> out;
    if (image.bytes == nullptr) return out;
    out.assign(image.bytes, image.bytes + image.size);
    descramble(out.data(), out.size(), resourceKey());
    return out;
}

}  // namespace varnoq::embedded
