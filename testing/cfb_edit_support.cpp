/*
 * Maps logical positions in a built compound file to offsets in its file image, so that a test can
 * compare where bytes lie with which bytes an edit changed. streamByteOffset does the chain
 * lookup, and chainBytes and streamRanges call it once per byte. changedRanges compares two images
 * and returns the same ByteRange form as streamRanges, so the two results can be set against each
 * other. Lookups use at(), so a position outside the layout or file throws.
 */
#include "testing/cfb_edit_support.h"

#include <algorithm>
#include <stdexcept>

namespace varnoq::test {

namespace {
constexpr uint64_t kSector = 512;
constexpr uint64_t kMini = 64;
}  // namespace

uint64_t streamByteOffset(const CfbLayout &layout, CfbBuilder::EntryId entry, uint64_t i) {
    const auto &sectors = layout.entrySectors.at(static_cast<size_t>(entry));
    if (layout.entryInMini.at(static_cast<size_t>(entry))) {
        const uint32_t mini = sectors.at(static_cast<size_t>(i / kMini));
        // Eight mini sectors fit in one regular sector. Mini sector 11 lies in the mini stream's
        // second sector (11 / 8 = 1), 3 * 64 = 192 bytes into it.
        const uint32_t container = layout.miniStreamSectors.at(mini / (kSector / kMini));
        return cfbSectorOffset(container) + (mini % (kSector / kMini)) * kMini + i % kMini;
    }
    return cfbSectorOffset(sectors.at(static_cast<size_t>(i / kSector))) + i % kSector;
}

std::vector<uint8_t> chainBytes(const std::vector<uint8_t> &file, const CfbLayout &layout,
                                CfbBuilder::EntryId entry, uint64_t n) {
    std::vector<uint8_t> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(file.at(streamByteOffset(layout, entry, i)));
    return out;
}

uint64_t directoryEntryOffset(const CfbLayout &layout, int32_t slot) {
    const auto s = static_cast<uint32_t>(slot);
    // Four entries fill a sector: slot 6 is in the second directory sector, at byte 2 * 128 = 256.
    return cfbSectorOffset(layout.directorySectors.at(s / 4)) + (s % 4) * 128u;
}

uint32_t fileLe32(const std::vector<uint8_t> &file, uint64_t at) {
    return static_cast<uint32_t>(file.at(at)) | (static_cast<uint32_t>(file.at(at + 1)) << 8) |
           (static_cast<uint32_t>(file.at(at + 2)) << 16) | (static_cast<uint32_t>(file.at(at + 3)) << 24);
}

uint16_t fileLe16(const std::vector<uint8_t> &file, uint64_t at) {
    return static_cast<uint16_t>(file.at(at) | (file.at(at + 1) << 8));
}

std::ostream &operator<<(std::ostream &out, const ByteRange &r) {
    return out << "[" << r.offset << ", +" << r.length << ")";
}

std::vector<ByteRange> changedRanges(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
    std::vector<ByteRange> out;
    const size_t common = std::min(before.size(), after.size());
    for (size_t i = 0; i < common; ++i) {
        if (before[i] == after[i]) continue;
        if (!out.empty() && out.back().offset + out.back().length == i) ++out.back().length;
        else out.push_back({i, 1});
    }
    // The tail stays a separate run even when the last differing byte touches it.
    if (before.size() != after.size())
        out.push_back({common, std::max(before.size(), after.size()) - common});
    return out;
}

std::vector<ByteRange> streamRanges(const CfbLayout &layout, CfbBuilder::EntryId entry, uint64_t from, uint64_t n) {
    std::vector<ByteRange> out;
    for (uint64_t i = from; i < from + n; ++i) {
        const uint64_t at = streamByteOffset(layout, entry, i);
        if (!out.empty() && out.back().offset + out.back().length == at) ++out.back().length;
        else out.push_back({at, 1});
    }
    // A chain may visit sectors out of file order, so runs are sorted by offset before the merge,
    // which looks at neighbours only.
    std::sort(out.begin(), out.end(), [](const ByteRange &a, const ByteRange &b) { return a.offset < b.offset; });
    // Merge runs that became adjacent after sorting.
    std::vector<ByteRange> merged;
    for (const ByteRange &r : out) {
        if (!merged.empty() && merged.back().offset + merged.back().length == r.offset) merged.back().length += r.length;
        else merged.push_back(r);
    }
    return merged;
}

}  // namespace varnoq::test
