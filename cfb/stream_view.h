// Replacement contents for some streams of an opened compound file: the
// decrypted streams of an encrypted document, which the probes then read
// instead of the stored bytes. Reads only; nothing is ever written back.
#pragma once

#include <cstdint>
#include <vector>

namespace varnoq {

struct DirectoryNode;

class StreamView {
public:
    virtual ~StreamView() = default;
    // The bytes to read for node (exactly node->size of them), or null to
    // read the stored stream.
    virtual const std::vector<uint8_t> *replacement(const DirectoryNode *node) const = 0;
};

}  // namespace varnoq
