// Helpers for the editing and cleaning tests around CfbBuilder: where the
// builder put a stream's bytes or a directory entry in the file, and which
// bytes of a file an edit changed. Independent of the engine's reader.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "testing/cfb_builder.h"

namespace varnoq::test {

// File offset of byte i of an entry's stream (its chain as built: mini
// sectors inside the mini stream's sectors, or regular sectors).
uint64_t streamByteOffset(const CfbLayout &layout, CfbBuilder::EntryId entry, uint64_t i);
// The first n bytes along an entry's chain as built, read from a file image.
std::vector<uint8_t> chainBytes(const std::vector<uint8_t> &file, const CfbLayout &layout,
                                CfbBuilder::EntryId entry, uint64_t n);
// File offset of the 128-byte directory entry in slot `slot`.
uint64_t directoryEntryOffset(const CfbLayout &layout, int32_t slot);
uint32_t fileLe32(const std::vector<uint8_t> &file, uint64_t at);
uint16_t fileLe16(const std::vector<uint8_t> &file, uint64_t at);

// A run of bytes [offset, offset + length).
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ByteRange &o) const { return offset == o.offset && length == o.length; }
};
std::ostream &operator<<(std::ostream &out, const ByteRange &r);

// The runs in which two images differ (compared over the shorter; a length
// difference is a run of its own at the end).
std::vector<ByteRange> changedRanges(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after);
// The ranges of one chain's bytes [from, from + n) in the file (merged
// where consecutive units are adjacent).
std::vector<ByteRange> streamRanges(const CfbLayout &layout, CfbBuilder::EntryId entry, uint64_t from, uint64_t n);

}  // namespace varnoq::test
