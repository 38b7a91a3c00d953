#include "formats/powerpoint/powerpoint.h"

#include <array>
#include <limits>
#include <zlib.h>

#include "formats/format_limits.h"

namespace varnoq {

namespace {

constexpr uint32_t kChunk = limits::kInflateChunk;
constexpr uint32_t kRecordTypeOffset = 2;
constexpr uint32_t kRecordLengthOffset = 4;

// Appends the window's bytes; appending nothing is no failure. Output past
// the extraction cap counts as failed.
bool flush(ByteBuffer &out, const uint8_t *window, uint32_t n, uint32_t maxOutput, WorkBudget *budget) {
    if (n == 0) return true;
    if (out.length() > maxOutput || n > maxOutput - out.length()) return false;
    if (!charge(budget, n)) return false;
    return out.append(window, n) == n;
}

}  // namespace

bool inflateStorage(MemoryCursor &cursor, ByteBuffer &out, uint32_t compressedLength, uint32_t maxOutput,
                    WorkBudget *budget) {
    std::array<uint8_t, kChunk> input{};
    std::array<uint8_t, kChunk> window{};
    uint32_t remaining = compressedLength;

    uint32_t want = remaining < kChunk ? remaining : kChunk;
    if (cursor.read(input.data(), want) != want) return false;
    remaining -= want;

    z_stream zs{};
    zs.next_in = input.data();
    zs.avail_in = want;
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_out = window.data();
    zs.avail_out = kChunk;

    bool ok = true;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (zs.avail_out == 0) {
            if (!flush(out, window.data(), kChunk, maxOutput, budget)) { ok = false; break; }
            zs.next_out = window.data();
            zs.avail_out = kChunk;
        }
        if (zs.avail_in == 0) {
            // 0 bytes once the compressed length is used up.
            want = remaining < kChunk ? remaining : kChunk;
            if (cursor.read(input.data(), want) != want) { ok = false; break; }
            remaining -= want;
            zs.next_in = input.data();
            zs.avail_in = want;
        }
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    // The end of the stream, a data error or no possible progress: keep
    // what was inflated.
    if (ok) ok = flush(out, window.data(), kChunk - zs.avail_out, maxOutput, budget);
    inflateEnd(&zs);
    return ok;
}

std::vector<ByteBuffer> collectPowerPointStorages(const uint8_t *bytes, uint32_t length) {
    std::vector<ByteBuffer> storages;
    visitPowerPointStorages(bytes, length, [&](ByteBuffer &storage) {
        storages.push_back(std::move(storage));
        return false;
    });
    return storages;
}

bool visitPowerPointStorages(const uint8_t *bytes, uint32_t length, const std::function<bool(ByteBuffer &)> &visit,
                             WorkBudget *budget) {
    if (bytes == nullptr || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
    MemoryCursor cursor(bytes, static_cast<int32_t>(length));
    for (;;) {
        uint8_t header[kPptRecordHeaderSize];
        if (!charge(budget, limits::kWorkPerRecord)) break;
        if (cursor.read(header, kPptRecordHeaderSize) != kPptRecordHeaderSize) break;
        const uint16_t type = le16(header + kRecordTypeOffset);
        const uint32_t recordLength = le32(header + kRecordLengthOffset);
        if (recordLength == 0) break;
        if (type == kPptExternalOleObjectStg) {
            // MS-PPT 2.10.34 ExOleObjStgCompressedAtom: 32-bit decompressed
            // size (not used), then a zlib stream. Every 0x1011 record is
            // taken as compressed, whatever its instance.
            uint32_t inflatedSize = 0;
            if (recordLength < 4 || !cursor.readU32(inflatedSize)) break;
            ByteBuffer storage;
            if (!inflateStorage(cursor, storage, recordLength - 4, limits::kMaxExtractedOutput, budget)) break;
            if (visit(storage)) return true;
            continue;
        }
        // Containers are passed over like atoms: only the top level is walked.
        const int64_t next = cursor.position() + int64_t{recordLength};
        if (next > std::numeric_limits<int32_t>::max() || next > length) break;
        cursor.seek(next, SeekFrom::Start);
    }
    return false;
}

}  // namespace varnoq
