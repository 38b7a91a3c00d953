// The default signature database carried inside the executables: the two
// files of bin/qz3, each byte XORed with the one-byte resource key (the
// scramble of the Windows resources "ExZip" and "ExZip1"). Never used in
// place: descramble a copy, then load or write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnoq::embedded {

struct ScrambledImage {
    const uint8_t *bytes;
    std::size_t size;
};

// qz100031.qzi and qz100031.qzr, scrambled.
ScrambledImage indexFile();
ScrambledImage signatureFile();
// VARNOQ_RESOURCE_KEY of the build.
uint8_t resourceKey();

// XORs every byte with the key, first to last; applying it twice restores
// the bytes.
void descramble(uint8_t *bytes, std::size_t size, uint8_t key);
// A descrambled copy of an image (the key of this build).
std::vector<uint8_t> descrambled(const ScrambledImage &image);

}  // namespace varnoq::embedded
