// The sector layer of CompoundFile (MS-CFB 2.3 FAT, 2.4 MiniFAT, 2.5 DIFAT):
// loading the allocation tables, following chains, reading sectors and
// chains with adjacent sectors merged into one read.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/byte_buffer.h"
#include "cfb/cfb_fields.h"
#include "cfb/compound_file.h"

namespace varnoq {

namespace {

using namespace cfb;


constexpr uint32_t kMini = limits::kMiniSectorSize;
uint32_t headerField(const uint8_t *header, std::size_t offset) {
    uint32_t v = 0;
    loadLe32(header, limits::kSectorSize, offset, v);
    return v;
}

int32_t asSector(uint32_t v) { return static_cast<int32_t>(v); }

// How many of `want` bytes at offset lie before the end of a file of
// `size` bytes (kSizeUnknown: all of them).
uint32_t bytesBefore(uint32_t size, int64_t offset, uint32_t want) {
    if (size == kSizeUnknown || offset < 0) return want;
    if (offset >= int64_t{size}) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(want, int64_t{size} - offset));
}

// Decodes `count` little-endian entries from bytes into out.
void decodeEntries(const uint8_t *bytes, uint32_t *out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = le32(bytes + 4 * i);
}

}  // namespace

void CompoundFile::forgetChainWalks() const {
    miniStreamWalk_ = ChainWalk{};
    miniFatWalk_ = ChainWalk{};
}

void CompoundFile::loadFat() {
    forgetChainWalks();
    // Only the FAT sectors the count admits are ever looked up (nextSector
    // answers -1 beyond it): the table holds those, not all 109 slots.
    const std::size_t slots =
        fatSectorCount_ < 0 ? 0
                            : std::min<std::size_t>(static_cast<std::size_t>(fatSectorCount_) + 1,
                                                    limits::kHeaderDifatEntries);
    fat_.assign(slots * perSector(), kFree);
    std::vector<uint8_t> bytes;
    uint32_t i = 0;
    while (i < limits::kHeaderDifatEntries) {
        const int32_t first = asSector(headerField(header_.data(), kHeaderDifat + 4 * i));
        if (first < 0) {
            ++i;
            continue;
        }
        // A run: DIFAT entries whose sector numbers go up by exactly 1.
        uint32_t runLength = 1;
        int32_t previous = first;
        while (i + runLength < limits::kHeaderDifatEntries) {
            const int32_t next = asSector(headerField(header_.data(), kHeaderDifat + 4 * (i + runLength)));
            if (next < 0 || previous == std::numeric_limits<int32_t>::max() || next != previous + 1) break;
            previous = next;
            ++runLength;
        }
        const int64_t offset = sectorOffset(first);
        if (source_.seek(offset, SeekFrom::Start) == offset) {
            // Bytes that do not arrive keep the table's 0xFF fill, as a read
            // straight into the table would.
            const uint32_t want = runLength * sectorSize_;
            bytes.assign(want, 0xFF);
            source_.read(bytes.data(), want);
            const std::size_t from = static_cast<std::size_t>(i) * perSector();
            if (from < fat_.size())
                decodeEntries(bytes.data(), fat_.data() + from,
                              std::min<std::size_t>(static_cast<std::size_t>(runLength) * perSector(), fat_.size() - from));
        }
        i += runLength;
    }
}

bool CompoundFile::loadExtendedFat() {
    forgetChainWalks();
    extendedFat_.clear();
    difatSectorCount_ = 0;
    const uint32_t first = headerField(header_.data(), kHeaderFirstDifatSector);
    const uint32_t count = headerField(header_.data(), kHeaderDifatSectorCount);
    if (first == kEndOfChain) return true;
    // A free first DIFAT sector with a count of 0 says "none" as plainly:
    // Office, olefile and Apache POI read such files, and refusing them
    // would let a macro document pass as damaged.
    if (first == kFree && count == 0) return true;
    // Any other negative value is an inconsistent header.
    if (asSector(first) < 0) return false;
    // A first DIFAT sector with a count of 0 leaves no room for that
    // sector: as inconsistent as the cases above.
    if (count == 0) return false;
    if (uint64_t{count} * perSector() * perSector() * 4 > limits::kMaxExtendedFatBytes) return false;
    difatSectorCount_ = count;

    std::vector<uint8_t> difat(static_cast<std::size_t>(count) * sectorSize_);
    int32_t sector = asSector(first);
    for (uint32_t j = 0; j < count; ++j) {
        uint8_t *at = difat.data() + static_cast<std::size_t>(j) * sectorSize_;
        if (!readSector(at, sector)) {
            difatSectorCount_ = 0;
            return false;
        }
        sector = asSector(le32(at + 4 * (perSector() - 1)));
    }
    std::vector<uint32_t> table(static_cast<std::size_t>(count) * perSector() * perSector(), kFree);
    uint8_t scratch[limits::kMaxSectorSize];
    for (uint32_t j = 0; j < count; ++j) {
        for (uint32_t i = 0; i < perSector(); ++i) {
            const int32_t fatSector = asSector(le32(difat.data() + static_cast<std::size_t>(j) * sectorSize_ + 4 * i));
            if (fatSector < 0) continue;  // the slot keeps 0xFFFFFFFF
            if (!readSector(scratch, fatSector)) {
                difatSectorCount_ = 0;
                return false;
            }
            decodeEntries(scratch, table.data() + (static_cast<std::size_t>(j) * perSector() + i) * perSector(), perSector());
        }
    }
    extendedFat_ = std::move(table);
    return true;
}

bool CompoundFile::loadMiniFat() {
    forgetChainWalks();
    miniFat_.clear();
    miniFatSectorCount_ = 0;
    const int32_t first = asSector(headerField(header_.data(), kHeaderFirstMiniFatSector));
    const uint32_t declared = headerField(header_.data(), kHeaderMiniFatSectorCount);
    uint32_t count = chainLength(first);
    if (count != declared) {
        // The sectors both the chain and the header have, as olefile reads
        // them: the mini streams in them stay readable.
        lenientReads_ |= LENIENT_MINIFAT_LENGTH;
        count = std::min(count, declared);
    }
    if (count == 0) return true;
    // A chain of `count` sectors (one of them possibly counted twice) needs
    // at least count * 512 bytes of file to be read in full; refusing a
    // larger one before allocating gives the same failure without an
    // allocation the file's size does not back.
    if (static_cast<uint64_t>(count) * sectorSize_ > source_.size()) return false;
    const uint32_t bytes = count * sectorSize_;
    std::vector<uint8_t> raw(bytes);
    if (readChain(raw.data(), bytes, first) < bytes) return false;
    miniFat_.resize(static_cast<std::size_t>(count) * perSector());
    decodeEntries(raw.data(), miniFat_.data(), miniFat_.size());
    miniFatSectorCount_ = count;
    return true;
}

int32_t CompoundFile::nextSector(int32_t n) const {
    if (n < 0) return -1;
    const int32_t q = n / static_cast<int32_t>(perSector());
    if (q < static_cast<int32_t>(limits::kHeaderDifatEntries)) {
        // Literally "beyond the count": FAT sector q exists for q <= count.
        if (q > fatSectorCount_) return -1;
        return asSector(fat_[static_cast<std::size_t>(n)]);
    }
    if (extendedFat_.empty()) return -1;
    const uint32_t k = static_cast<uint32_t>(q) - limits::kHeaderDifatEntries;
    const uint32_t j = k / (perSector() - 1);
    const uint32_t i = k % (perSector() - 1);
    if (j >= difatSectorCount_) return -1;
    const std::size_t slot = static_cast<std::size_t>(j) * perSector() + i;
    return asSector(extendedFat_[slot * perSector() + static_cast<uint32_t>(n) % perSector()]);
}

uint32_t CompoundFile::chainLength(int32_t start) const {
    // Grown as the chain reaches further: most chains are short.
    std::vector<bool> visited;
    uint32_t count = 0;
    int32_t n = start;
    while (n >= 0) {
        ++count;
        if (static_cast<uint32_t>(n) >= limits::kSectorVisitLimit)
            throw std::out_of_range("sector number beyond the visited set");
        if (static_cast<std::size_t>(n) >= visited.size())
            visited.resize(std::min<std::size_t>(std::max<std::size_t>(2 * visited.size(), static_cast<std::size_t>(n) + 1024),
                                                 limits::kSectorVisitLimit),
                           false);
        if (visited[static_cast<std::size_t>(n)]) break;
        visited[static_cast<std::size_t>(n)] = true;
        n = nextSector(n);
    }
    return count;
}

int32_t CompoundFile::stepChain(ChainWalk &walk, int32_t start, uint64_t steps) const {
    if (!walk.valid || walk.start != start) {
        walk = ChainWalk{};
        walk.valid = true;
        walk.start = start;
        // One bit per sector that can have a successor (18 KB, cleared for
        // every document opened, where a table of positions would be 576 KB);
        // the position of the one repeated sector is looked up once.
        const uint32_t withSuccessor = sectorsWithSuccessor();
        std::vector<uint64_t> seen((withSuccessor + 63) / 64, 0);
        int32_t n = start;
        while (n >= 0) {
            const auto u = static_cast<uint32_t>(n);
            if (u < withSuccessor) {
                uint64_t &word = seen[u / 64];
                const uint64_t bit = uint64_t{1} << (u % 64);
                if ((word & bit) != 0) {
                    walk.loops = true;
                    walk.loopStart = static_cast<std::size_t>(
                        std::find(walk.sectors.begin(), walk.sectors.end(), n) - walk.sectors.begin());
                    break;
                }
                word |= bit;
            }
            walk.sectors.push_back(n);
            n = nextSector(n);
        }
    }
    if (steps < walk.sectors.size()) return walk.sectors[static_cast<std::size_t>(steps)];
    if (!walk.loops) return -1;
    const uint64_t cycle = walk.sectors.size() - walk.loopStart;
    return walk.sectors[walk.loopStart + static_cast<std::size_t>((steps - walk.loopStart) % cycle)];
}

int32_t CompoundFile::nextMiniSector(int32_t n) {
    if (n < 0) return -1;
    if (!miniFat_.empty() && static_cast<uint64_t>(n) < static_cast<uint64_t>(miniFatSectorCount_) * perSector())
        return asSector(miniFat_[static_cast<std::size_t>(n)]);
    // Beyond the loaded MiniFAT: fetch the entry from the file.
    const int32_t first = asSector(headerField(header_.data(), kHeaderFirstMiniFatSector));
    const int32_t sector = stepChain(miniFatWalk_, first, static_cast<uint32_t>(n) / perSector());
    uint8_t scratch[limits::kMaxSectorSize];
    if (!readSector(scratch, sector)) return -1;
    return asSector(le32(scratch + 4 * (static_cast<uint32_t>(n) % perSector())));
}

int64_t CompoundFile::sectorOffset(int32_t n) const {
    if (n < 0) return -1;
    return int64_t{sectorSize_} + static_cast<int64_t>(n) * sectorSize_;
}

int64_t CompoundFile::miniSectorOffset(int32_t n) const {
    if (n < 0 || miniStreamStart_ < 0) return -1;
    const int32_t sector = stepChain(miniStreamWalk_, miniStreamStart_, static_cast<uint32_t>(n) / (sectorSize_ / kMini));
    if (sector < 0) return -1;
    return sectorOffset(sector) + int64_t{kMini} * (static_cast<uint32_t>(n) % (sectorSize_ / kMini));
}

uint32_t CompoundFile::readSectorPart(uint8_t *buffer, int32_t n) {
    if (n < 0 || buffer == nullptr) return 0;
    const int64_t offset = sectorOffset(n);
    if (source_.seek(offset, SeekFrom::Start) != offset) return 0;
    const uint32_t want = bytesBefore(testedSize_, offset, sectorSize_);
    if (want == 0 || source_.read(buffer, want) != want) return 0;
    // The file's last sector, cut short: read as olefile and Office read it.
    if (want < sectorSize_) lenientReads_ |= LENIENT_SHORT_SECTOR;
    return want;
}

bool CompoundFile::readSector(uint8_t *buffer, int32_t n) {
    const uint32_t got = readSectorPart(buffer, n);
    if (got == 0) return false;
    std::fill(buffer + got, buffer + sectorSize_, uint8_t{0});
    return true;
}

bool CompoundFile::readMiniSector(uint8_t *buffer, int32_t n) {
    if (buffer == nullptr) return false;
    const int64_t offset = miniSectorOffset(n);
    if (offset < 0) return false;
    if (source_.seek(offset, SeekFrom::Start) != offset) return false;
    return source_.read(buffer, kMini) == kMini;
}

uint32_t CompoundFile::readChain(uint8_t *dest, uint32_t length, int32_t start) {
    if (dest == nullptr) return 0;
    uint64_t runOffset = 0;
    uint64_t runLength = sectorSize_;
    uint32_t delivered = 0;
    int32_t n = start;
    if (n >= 0) runOffset = static_cast<uint64_t>(sectorOffset(n));
    while (n >= 0) {
        const int32_t m = nextSector(n);
        // The run stops growing once it covers what is still wanted: the
        // piece read is cut to that anyway, and the read then ends the call.
        if (n < std::numeric_limits<int32_t>::max() && m == n + 1 && runLength < uint64_t{length} - delivered) {
            runLength += sectorSize_;
            n = m;
            continue;
        }
        const int64_t at = static_cast<int64_t>(runOffset);
        if (source_.seek(at, SeekFrom::Start) != at) return delivered;
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(runLength, uint64_t{length} - delivered));
        // A run past the end of the file: what the file holds. Whole sectors
        // beyond the end are a chain that leaves the file; a part of one is
        // the file's last sector, cut short.
        const uint32_t present = bytesBefore(testedSize_, at, piece);
        if (present == 0) return delivered;
        if (present < piece) {
            if (present % sectorSize_ != 0) lenientReads_ |= LENIENT_SHORT_SECTOR;
            const int64_t part = source_.read(dest + delivered, present);
            return delivered + static_cast<uint32_t>(part > 0 ? part : 0);
        }
        const int64_t got = source_.read(dest + delivered, piece);
        if (got < static_cast<int64_t>(piece)) return delivered + static_cast<uint32_t>(got > 0 ? got : 0);
        delivered += piece;
        if (delivered >= length) return delivered;
        n = m;
        if (n >= 0) runOffset = static_cast<uint64_t>(sectorOffset(n));
        runLength = sectorSize_;
    }
    return delivered;
}

uint32_t CompoundFile::readMiniChain(uint8_t *dest, uint32_t length, int32_t start) {
    if (dest == nullptr) return 0;
    int64_t runOffset = miniSectorOffset(start);
    uint64_t runLength = kMini;
    uint32_t delivered = 0;
    int32_t n = start;
    while (n >= 0) {
        const int32_t m = nextMiniSector(n);
        // Adjacent in the file (even across a sector boundary): one read.
        // The run stops growing once it covers what is still wanted.
        if (m >= 0 && runOffset >= 0 && runLength < uint64_t{length} - delivered &&
            miniSectorOffset(m) == runOffset + static_cast<int64_t>(runLength)) {
            runLength += kMini;
            n = m;
            continue;
        }
        if (runOffset < 0 || source_.seek(runOffset, SeekFrom::Start) != runOffset) return delivered;
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(runLength, uint64_t{length} - delivered));
        const int64_t got = source_.read(dest + delivered, piece);
        if (got < static_cast<int64_t>(piece)) return delivered + static_cast<uint32_t>(got > 0 ? got : 0);
        delivered += piece;
        if (delivered >= length) return delivered;
        n = m;
        runOffset = miniSectorOffset(n);
        runLength = kMini;
    }
    return delivered;
}

}  // namespace varnoq
