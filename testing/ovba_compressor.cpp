/*
 * Builds compressed VBA containers in memory: a token writer appends to one buffer, and a greedy
 * compressor drives it 4,096 input bytes at a time. Tokens collect in groups of up to eight, and a
 * group reaches the buffer behind its flag byte when it is full or the chunk closes. Raw chunks
 * are accepted only while no compressed chunk is open. The chunk's running output count decides
 * how copy tokens split their 16 bits.
 */
#include "testing/ovba_compressor.h"

#include <algorithm>
#include <stdexcept>

namespace varnoq::test {

namespace {
constexpr std::size_t kChunkSize = 4096;
}

OvbaTokenWriter::OvbaTokenWriter() { out_.push_back(0x01); }

uint32_t OvbaTokenWriter::offsetBits(std::size_t produced) {
    // Picks the smallest width from 4 to 12 whose power of two covers produced: 16 gives 4, 17
    // gives 5, 4096 gives 12.
    uint32_t bits = 4;
    while (bits < 12 && (static_cast<std::size_t>(1) << bits) < produced) ++bits;
    return bits;
}

void OvbaTokenWriter::beginChunk() {
    if (inChunk_) throw std::logic_error("chunk already open");
    chunkStart_ = out_.size();
    // Two bytes hold the header's place; endChunk fills them in once the size is known.
    out_.push_back(0);
    out_.push_back(0);
    produced_ = 0;
    flags_ = 0;
    count_ = 0;
    group_.clear();
    inChunk_ = true;
}

void OvbaTokenWriter::flushGroup() {
    if (count_ == 0) return;
    out_.push_back(flags_);
    out_.insert(out_.end(), group_.begin(), group_.end());
    group_.clear();
    flags_ = 0;
    count_ = 0;
}

void OvbaTokenWriter::literal(uint8_t byte) {
    group_.push_back(byte);
    ++produced_;
    if (++count_ == 8) flushGroup();
}

void OvbaTokenWriter::token(uint16_t bits) {
    // Bit 0 stands for the group's first token, so the flag must be set before count_ moves on.
    // produced_ stays unchanged here; copy adds the length itself.
    flags_ = static_cast<uint8_t>(flags_ | (1u << count_));
    group_.push_back(static_cast<uint8_t>(bits));
    group_.push_back(static_cast<uint8_t>(bits >> 8));
    if (++count_ == 8) flushGroup();
}

void OvbaTokenWriter::copy(uint32_t distance, uint32_t length) {
    const uint32_t ob = offsetBits(produced_);
    const uint32_t lb = 16 - ob;
    if (distance < 1 || distance > (1u << ob) || length < 3 || length > (1u << lb) + 2)
        throw std::invalid_argument("copy token out of range");
    // Distance 1 and length 10 after one literal: ob is 4 and lb is 12, so the token is 0x0007,
    // stored as 07 00.
    token(static_cast<uint16_t>(((distance - 1) << lb) | (length - 3)));
    produced_ += length;
}

void OvbaTokenWriter::endChunk(uint16_t headerOverride) {
    if (!inChunk_) throw std::logic_error("no open chunk");
    // A partial group has to reach out_ before the size is taken, or the header would not count
    // its bytes.
    flushGroup();
    const std::size_t size = out_.size() - chunkStart_;
    // MS-OVBA 2.4.1.1.5 CompressedChunkHeader: size - 3, signature 0b011, flag 1.
    const auto header = headerOverride != 0 ? headerOverride
                                            : static_cast<uint16_t>(((size - 3) & 0x0FFF) | 0x3000 | 0x8000);
    out_[chunkStart_] = static_cast<uint8_t>(header);
    out_[chunkStart_ + 1] = static_cast<uint8_t>(header >> 8);
    inChunk_ = false;
}

void OvbaTokenWriter::rawChunk(const uint8_t *data, std::size_t n) {
    if (inChunk_) throw std::logic_error("chunk open");
    const uint16_t header = 0x0FFF | 0x3000;  // size 4098, signature 0b011, flag 0
    out_.push_back(static_cast<uint8_t>(header));
    out_.push_back(static_cast<uint8_t>(header >> 8));
    out_.insert(out_.end(), data, data + n);
}

void OvbaTokenWriter::bytes(const std::vector<uint8_t> &b) { out_.insert(out_.end(), b.begin(), b.end()); }

std::vector<uint8_t> OvbaTokenWriter::finish() {
    if (inChunk_) endChunk();
    return out_;
}

std::vector<uint8_t> compressOvba(const uint8_t *data, std::size_t n, const OvbaOptions &options) {
    OvbaTokenWriter w;
    for (std::size_t start = 0; start < n; start += kChunkSize) {
        const std::size_t end = std::min(n, start + kChunkSize);
        if (options.rawChunks) {
            std::vector<uint8_t> raw(data + start, data + end);
            if (options.padLastRawChunk) raw.resize(kChunkSize, 0);
            w.rawChunk(raw.data(), raw.size());
            continue;
        }
        w.beginChunk();
        std::size_t pos = start;
        while (pos < end) {
            // MS-OVBA 2.4.1.3.19.4 Matching: the longest match within the
            // chunk's output, the nearest one on ties.
            const std::size_t produced = pos - start;
            const uint32_t ob = OvbaTokenWriter::offsetBits(produced);
            const std::size_t maxLength = std::min<std::size_t>((std::size_t{1} << (16 - ob)) + 2, end - pos);
            std::size_t bestLength = 0, bestDistance = 0;
            if (!options.literalsOnly) {
                // Walks back from the nearest candidate, and the strict comparison below keeps the
                // nearer of equal matches. A match may run past pos into bytes the copy itself
                // produces: eleven equal bytes become one literal and a copy of distance 1, length
                // 10.
                for (std::size_t candidate = pos; candidate-- > start;) {
                    std::size_t l = 0;
                    while (l < maxLength && data[candidate + l] == data[pos + l]) ++l;
                    if (l > bestLength) {
                        bestLength = l;
                        bestDistance = pos - candidate;
                        if (l == maxLength) break;
                    }
                }
            }
            if (bestLength >= 3) {
                w.copy(static_cast<uint32_t>(bestDistance), static_cast<uint32_t>(bestLength));
                pos += bestLength;
            } else {
                w.literal(data[pos]);
                ++pos;
            }
        }
        w.endChunk();
        // A chunk whose tokens need more than 4,098 bytes is stored raw
        // instead (MS-OVBA 2.4.1.3.7).
        if (w.lastChunkSize() > kChunkSize + 2) {
            w.dropLastChunk();
            std::vector<uint8_t> raw(data + start, data + end);
            raw.resize(kChunkSize, 0);
            w.rawChunk(raw.data(), raw.size());
        }
    }
    return w.finish();
}

std::vector<uint8_t> compressOvba(std::string_view text, const OvbaOptions &options) {
    return compressOvba(reinterpret_cast<const uint8_t *>(text.data()), text.size(), options);
}

}  // namespace varnoq::test
