#include "formats/vba/vba_project.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/format_limits.h"
#include "platform/platform.h"

namespace varnoq {

namespace {

// "_VBA_PROJECT" stream header (MS-OVBA 2.3.4.1): Reserved1 0x61CC, then
// the version; the remaining 28 header bytes are not interpreted.
constexpr uint32_t kHeaderSize = 34;
constexpr uint8_t kHeaderByte0 = 0xCC;
constexpr uint8_t kHeaderByte1 = 0x61;
constexpr uint32_t kVersionOffset = 2;
constexpr uint16_t kMarker = 0xFFFF;
constexpr uint32_t kReferencePrefixUnits = 3;
constexpr uint32_t kIdentifierMarkerSize = 20;

// The class identifier {0D452EE1-E08F-101A-852E-02608C4D0BB4} that may
// follow a library reference, in both byte orders.
constexpr uint8_t kIdentifierMarkers[2][kIdentifierMarkerSize] = {
    {0x00, 0x01, 0x0D, 0x45, 0x2E, 0xE1, 0xE0, 0x8F, 0x10, 0x1A, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
    {0x00, 0x00, 0xE1, 0x2E, 0x45, 0x0D, 0x8F, 0xE0, 0x1A, 0x10, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
};

constexpr char kReferencePrefixes[4][3] = {{'*', '\\', 'G'}, {'*', '\\', 'H'}, {'*', '\\', 'C'}, {'*', '\\', 'D'}};

bool startsWithReferencePrefix(const uint8_t *text, bool bigEndian) {
    for (const auto &prefix : kReferencePrefixes) {
        bool same = true;
        for (uint32_t i = 0; i < kReferencePrefixUnits && same; ++i) {
            const auto c = static_cast<uint8_t>(prefix[i]);
            // Little-endian projects hold UTF-16LE text, big-endian ones 8-bit text.
            same = bigEndian ? text[i] == c : (text[2 * i] == c && text[2 * i + 1] == 0);
        }
        if (same) return true;
    }
    return false;
}

// "Skip n bytes" that must find them: false (position unchanged) when fewer remain.
bool skipPresent(MemoryCursor &cursor, uint32_t n) {
    if (cursor.remaining() < n) return false;
    cursor.seek(n, SeekFrom::Current);
    return true;
}

// Module names: UTF-16LE in little-endian projects (at most 32 units), the
// process's multibyte code page in big-endian ones (at most 32 bytes);
// either way they end at the first zero character.
std::u16string moduleName(const uint8_t *raw, uint32_t n, bool bigEndian) {
    if (bigEndian) {
        return platform::multibyteToUtf16(raw, std::min<uint32_t>(n, limits::kModuleNameUnits));
    }
    std::u16string name;
    const uint32_t units = std::min<uint32_t>(n / 2, limits::kModuleNameUnits);
    for (uint32_t i = 0; i < units; ++i) {
        const auto c = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

}  // namespace

std::optional<bool> vbaVersionIsBigEndian(uint32_t version) {
    for (const auto &row : KnownVbaVersions) {
        if (row.version == version) return row.bigEndian;
    }
    switch (version >> 24) {
    case 0x01: return false;
    case 0x0E: return true;
    default: return std::nullopt;
    }
}

bool skipReferenceStrings(MemoryCursor &cursor, bool bigEndian) {
    for (;;) {
        uint16_t length = 0;
        if (!cursor.readU16(length, bigEndian)) return false;
        if (length < 6) {
            cursor.seek(-2, SeekFrom::Current);
            return true;
        }
        // A reference string cut off by the end: stay just after its length.
        if (cursor.remaining() < length) return true;
        const uint8_t *text = cursor.base() + cursor.position();
        cursor.seek(length, SeekFrom::Current);
        if (!startsWithReferencePrefix(text, bigEndian)) {
            cursor.seek(-(static_cast<int64_t>(length) + 2), SeekFrom::Current);
            return true;
        }
        uint16_t word = 0;
        if (!cursor.readU16(word, bigEndian)) return false;
        if (word != 0 && word != kMarker) {
            // Another reference string follows at once.
            cursor.seek(-2, SeekFrom::Current);
            continue;
        }
        if (!skipPresent(cursor, 10)) return false;
        uint8_t marker[kIdentifierMarkerSize];
        const uint32_t got = cursor.read(marker, kIdentifierMarkerSize);
        if (got == kIdentifierMarkerSize && std::memcmp(marker, kIdentifierMarkers[0], kIdentifierMarkerSize) != 0 &&
            std::memcmp(marker, kIdentifierMarkers[1], kIdentifierMarkerSize) != 0) {
            cursor.seek(-static_cast<int64_t>(kIdentifierMarkerSize), SeekFrom::Current);
        }
    }
}

std::vector<MacroRecord> parsePerformanceCache(const uint8_t *bytes, uint32_t length) {
    std::vector<MacroRecord> records;
    if (bytes == nullptr || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return records;
    MemoryCursor cursor(bytes, static_cast<int32_t>(length));

    uint8_t header[kHeaderSize];
    if (cursor.read(header, kHeaderSize) != kHeaderSize) return records;
    if (header[0] != kHeaderByte0 || header[1] != kHeaderByte1) return records;
    const auto order = vbaVersionIsBigEndian(le32(header + kVersionOffset));
    if (!order) return records;
    const bool be = *order;

    if (!skipReferenceStrings(cursor, be)) return records;

    uint16_t word = 0;
    do {
        if (!cursor.readU16(word, be)) return records;
    } while (word != kMarker);
    // When the marker is preceded by another 0xFF byte, reading goes on
    // one byte earlier.
    cursor.seek(-3, SeekFrom::Current);
    if (!cursor.readU16(word, be)) return records;
    if (word != kMarker) cursor.seek(1, SeekFrom::Current);

    for (int i = 0; i < 2; ++i) {
        if (!cursor.readU16(word, be)) return records;
        if (word != kMarker) cursor.seek(word, SeekFrom::Current);
    }

    cursor.seek(100, SeekFrom::Current);
    uint16_t count = 0;
    if (!cursor.readU16(count, be) || count == 0 || count > limits::kMaxModules) return records;

    for (uint32_t m = 0; m < count; ++m) {
        uint16_t nameLength = 0;
        if (!cursor.readU16(nameLength, be) || nameLength == 0) break;
        if (cursor.remaining() < nameLength) break;
        const uint8_t *raw = cursor.base() + cursor.position();
        std::u16string name = moduleName(raw, nameLength, be);
        cursor.seek(nameLength, SeekFrom::Current);

        uint16_t skip = 0;
        if (!cursor.readU16(skip, be)) break;  // the module's stream name, not used
        cursor.seek(skip, SeekFrom::Current);
        if (!cursor.readU16(word, be)) break;
        if (word == kMarker) {
            cursor.seek(2, SeekFrom::Current);
            if (!cursor.readU16(skip, be)) break;
            cursor.seek(skip, SeekFrom::Current);
        } else {
            cursor.seek(static_cast<int64_t>(word) + 2, SeekFrom::Current);
        }
        cursor.seek(8, SeekFrom::Current);
        if (!cursor.readU16(skip, be)) break;
        cursor.seek(8 * static_cast<int64_t>(skip) + 5, SeekFrom::Current);

        uint32_t sourceOffset = 0;
        if (!cursor.readU32(sourceOffset, be)) break;
        MacroRecord record;
        record.name = std::move(name);
        record.offset = sourceOffset;
        records.push_back(std::move(record));
        cursor.seek(2, SeekFrom::Current);
    }
    return records;
}

namespace {

// MS-OVBA 2.4.1.1.3 CompressedChunk: 4,096 decompressed bytes at most per
// well-formed chunk; a raw chunk holds exactly that many.
constexpr uint32_t kChunkDecompressedSize = 4096;
constexpr uint16_t kChunkSizeMask = 0x0FFF;
constexpr uint16_t kChunkCompressedFlag = 0x8000;

// MS-OVBA 2.4.1.3.19.1 CopyToken help: the number of offset bits grows
// with the bytes the chunk has produced (at least 4, at most 12).
uint32_t copyTokenOffsetBits(std::size_t produced) {
    uint32_t bits = 4;
    while (bits < 12 && (static_cast<std::size_t>(1) << bits) < produced) ++bits;
    return bits;
}

}  // namespace

std::optional<ByteBuffer> decompressModuleSource(const uint8_t *module, uint32_t length, uint32_t offset,
                                                 uint32_t maxOutput, WorkBudget *budget) {
    if (module == nullptr || offset >= length) return std::nullopt;
    const std::size_t end = length;
    // The signature byte at offset is not tested.
    std::size_t pos = static_cast<std::size_t>(offset) + 1;
    ByteBuffer out;
    std::vector<uint8_t> chunk;
    chunk.reserve(kChunkDecompressedSize);

    while (pos < end) {
        if (end - pos < 2) return std::nullopt;  // chunk header cut off
        const uint16_t header = le16(module + pos);
        const std::size_t chunkStart = pos;
        const std::size_t chunkEnd = std::min(end, chunkStart + (header & kChunkSizeMask) + 3u);
        pos += 2;
        chunk.clear();
        if ((header & kChunkCompressedFlag) == 0) {
            // Raw chunk: 4,096 bytes, or what the stream still holds.
            const std::size_t n = std::min<std::size_t>(kChunkDecompressedSize, end - pos);
            chunk.assign(module + pos, module + pos + n);
            pos += n;
        } else {
            while (pos < chunkEnd) {
                const uint8_t flags = module[pos++];
                for (int bit = 0; bit < 8 && pos < chunkEnd; ++bit) {
                    if ((flags & (1u << bit)) == 0) {
                        chunk.push_back(module[pos++]);
                        continue;
                    }
                    if (end - pos < 2) return std::nullopt;  // copy token cut off
                    const uint16_t token = le16(module + pos);
                    pos += 2;
                    const uint32_t offsetBits = copyTokenOffsetBits(chunk.size());
                    const uint32_t lengthBits = 16 - offsetBits;
                    const std::size_t copyLength = (token & ((1u << lengthBits) - 1u)) + 3u;
                    const std::size_t distance = (static_cast<uint32_t>(token) >> lengthBits) + 1u;
                    // A copy reaching back before the chunk's first byte is
                    // malformed: the text is rejected.
                    if (distance > chunk.size()) return std::nullopt;
                    // Byte by byte, so a copy may overlap its own output.
                    std::size_t from = chunk.size() - distance;
                    for (std::size_t k = 0; k < copyLength; ++k) chunk.push_back(chunk[from++]);
                }
            }
        }
        if (chunk.empty()) continue;
        if (out.length() > maxOutput || chunk.size() > maxOutput - out.length()) return std::nullopt;
        if (!charge(budget, chunk.size())) return std::nullopt;
        if (out.append(chunk.data(), static_cast<uint32_t>(chunk.size())) == 0) return std::nullopt;
    }
    if (out.length() == 0) return std::nullopt;
    return out;
}

}  // namespace varnoq
