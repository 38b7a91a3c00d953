// MS-OVBA 2.4.1 compressed containers for fixtures: a compressor that
// writes valid containers (optionally with raw chunks or literals only),
// and a token writer for hand-made containers (exact copy tokens,
// malformed ones, truncations).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace varnoq::test {

struct OvbaOptions {
    bool rawChunks = false;       // store every chunk raw (flag 0)
    bool padLastRawChunk = true;  // MS-OVBA pads a short last raw chunk to 4,096 bytes with zeros
    bool literalsOnly = false;    // compressed chunks without copy tokens
};

std::vector<uint8_t> compressOvba(const uint8_t *data, std::size_t n, const OvbaOptions &options = {});
std::vector<uint8_t> compressOvba(std::string_view text, const OvbaOptions &options = {});

// Writes a container token by token. Starts with the signature byte 0x01.
//
//   OvbaTokenWriter w;
//   w.beginChunk(); w.literal('a'); w.copy(1, 10); w.endChunk();
class OvbaTokenWriter {
public:
    OvbaTokenWriter();

    // A compressed chunk; endChunk writes its header's size field (or the
    // given header when headerOverride is not 0).
    void beginChunk();
    void literal(uint8_t byte);
    // Copy token for distance back and length, encoded with the bit split
    // that the chunk's output so far selects.
    void copy(uint32_t distance, uint32_t length);
    // A copy token with these exact 16 bits.
    void token(uint16_t bits);
    void endChunk(uint16_t headerOverride = 0);

    // A raw chunk (flag 0) holding these bytes (normally 4,096).
    void rawChunk(const uint8_t *data, std::size_t n);
    // Bytes as given, outside any token structure.
    void bytes(const std::vector<uint8_t> &b);

    // Output the chunk being written has produced so far.
    std::size_t chunkOutput() const { return produced_; }
    std::vector<uint8_t> finish();

    // Size of the chunk endChunk closed last, header included, and its removal.
    std::size_t lastChunkSize() const { return out_.size() - chunkStart_; }
    void dropLastChunk() { out_.resize(chunkStart_); }

    // Offset bits a copy token uses after `produced` bytes of its chunk.
    static uint32_t offsetBits(std::size_t produced);

private:
    void flushGroup();
    std::vector<uint8_t> out_;
    std::size_t chunkStart_ = 0;
    std::size_t produced_ = 0;
    std::vector<uint8_t> group_;  // tokens of the current flag group
    uint8_t flags_ = 0;
    int count_ = 0;
    bool inChunk_ = false;
};

}  // namespace varnoq::test
