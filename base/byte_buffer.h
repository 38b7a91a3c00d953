// Growable owned byte block, bounded read cursor, and the one way to read
// little-endian fields at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/seek.h"

namespace varnoq {

// Output whose size cannot be foreseen: decompressed sources, inflated
// storages, directory sectors. Grows in 2,000,000-byte steps and never past
// 32 bits of length (an append that would wrap is refused).
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ByteBuffer(ByteBuffer &&other) noexcept { take(other); }
    ByteBuffer &operator=(ByteBuffer &&other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    // Sets all fields to 0 without freeing (only for fresh buffers).
    void clear() { length_ = 0; data_ = nullptr; capacity_ = 0; }
    // n, or 0 when nothing was appended (missing bytes, n 0, growth failed
    // or would pass 32 bits). A failed append leaves the buffer as it was.
    uint32_t append(const void *bytes, uint32_t n);
    // Frees the block when there is one; harmless twice.
    void release();

    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    const uint8_t *data() const { return data_; }
    uint8_t *data() { return data_; }

    // Test hook: makes the next growth fail, as an exhausted heap would.
    static void failNextGrowthForTesting(bool fail);

private:
    void take(ByteBuffer &other) {
        length_ = other.length_; data_ = other.data_; capacity_ = other.capacity_;
        other.clear();
    }
    uint32_t length_ = 0;
    uint8_t *data_ = nullptr;
    uint32_t capacity_ = 0;
};

// A block that a read from a file fills. Page-aligned: the kernel's copy
// into a destination that is not aligned to a cache line costs several
// times as much on the machines measured. Blocks up to kPooledBytes come
// from a small per-thread pool and go back to it on release, so scanning
// many files allocates nothing per file; larger ones are the heap's.
class ReadBuffer {
public:
    static constexpr std::size_t kAlignment = 4096;
    static constexpr std::size_t kPooledBytes = std::size_t{1} << 20;

    ReadBuffer() = default;
    ~ReadBuffer() { release(); }
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;
    ReadBuffer(ReadBuffer &&other) noexcept : data_(other.data_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    ReadBuffer &operator=(ReadBuffer &&other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.capacity_ = 0;
        }
        return *this;
    }

    // At least n bytes (n > 0) of unspecified contents; the block held is
    // kept when it is large enough, else given back first. False when the
    // heap has none (the buffer is then empty).
    bool reserve(std::size_t n);
    void release();
    uint8_t *data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    uint8_t *data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Reads a block held whole in memory. The position is a signed 64-bit
// offset from the block's start, so a position before the block or past
// its end is a value, never an out-of-block pointer. Reads outside the block
// deliver 0 bytes; parsers only check how many bytes a read delivered.
class MemoryCursor {
public:
    MemoryCursor() = default;
    MemoryCursor(const uint8_t *block, int32_t size) { init(block, size); }

    void init(const uint8_t *block, int32_t size) { base_ = block; size_ = size; position_ = 0; }
    void reset() { base_ = nullptr; size_ = 0; position_ = 0; }

    // Bytes delivered: min(n, bytes left), 0 when the position is outside.
    uint32_t read(void *dest, uint32_t n);
    // origin 0: offset > size moves to the end and gives -1, else the
    // position becomes offset (negative places it before the block);
    // origin 1: moves with no check; origin 2: from the end; any other
    // origin: just reports the position. Result: the new position.
    int64_t seek(int64_t offset, SeekFrom origin);
    int64_t position() const { return position_; }
    int32_t size() const { return size_; }
    const uint8_t *base() const { return base_; }
    // Bytes left from the position to the end (0 when outside).
    uint32_t remaining() const {
        return (position_ < 0 || position_ >= size_) ? 0u : static_cast<uint32_t>(size_ - position_);
    }

    // Convenience reads: true when the whole value was delivered.
    bool readU8(uint8_t &v) { return read(&v, 1) == 1; }
    bool readU16(uint16_t &v, bool bigEndian = false);
    bool readU32(uint32_t &v, bool bigEndian = false);

private:
    const uint8_t *base_ = nullptr;
    int32_t size_ = 0;
    int64_t position_ = 0;
};

// Fixed-offset little-endian loads with the one overflow-safe bounds check.
// They return false (and leave out untouched) when the field does not fit.
inline bool fits(std::size_t length, std::size_t offset, std::size_t width) {
    return length >= width && offset <= length - width;
}
inline bool loadLe16(const uint8_t *bytes, std::size_t length, std::size_t offset, uint16_t &out) {
    if (bytes == nullptr || !fits(length, offset, 2)) return false;
    out = static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    return true;
}
inline bool loadLe32(const uint8_t *bytes, std::size_t length, std::size_t offset, uint32_t &out) {
    if (bytes == nullptr || !fits(length, offset, 4)) return false;
    out = static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
          (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    return true;
}
inline bool storeLe16(uint8_t *bytes, std::size_t length, std::size_t offset, uint16_t v) {
    if (bytes == nullptr || !fits(length, offset, 2)) return false;
    bytes[offset] = static_cast<uint8_t>(v);
    bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
    return true;
}
inline bool storeLe32(uint8_t *bytes, std::size_t length, std::size_t offset, uint32_t v) {
    if (bytes == nullptr || !fits(length, offset, 4)) return false;
    for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return true;
}
// Unchecked forms for callers that have already checked the range.
inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace varnoq
