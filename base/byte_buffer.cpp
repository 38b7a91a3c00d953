#include "base/byte_buffer.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "base/limits.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNOQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOQ_ASAN 1
#endif
#endif
#ifdef VARNOQ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace varnoq {

namespace {
std::atomic<bool> gFailNextGrowth{false};
}

namespace {

// Free pooled blocks of this thread. Two cover a document's cache and the
// copy of one package member in it; more would only be held memory.
struct BlockPool {
    static constexpr int kKept = 2;
    uint8_t *free[kKept] = {};
    int count = 0;
    ~BlockPool() {
        for (int i = 0; i < count; ++i) ::operator delete(free[i], std::align_val_t{ReadBuffer::kAlignment});
    }
};
thread_local BlockPool tPool;

// A block is larger than what was asked for; under AddressSanitizer the
// rest is poisoned, so that a read past the asked-for bytes is caught as it
// would be in a block of exactly that size.
void markUsable(uint8_t *block, std::size_t usable, std::size_t capacity) {
#ifdef VARNOQ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, usable);
    ASAN_POISON_MEMORY_REGION(block + usable, capacity - usable);
#else
    (void)block;
    (void)usable;
    (void)capacity;
#endif
}

}  // namespace

bool ReadBuffer::reserve(std::size_t n) {
    if (data_ != nullptr && capacity_ >= n) {
        markUsable(data_, n, capacity_);
        return true;
    }
    release();
    if (n == 0) return false;
    if (n <= kPooledBytes) {
        if (tPool.count > 0) {
            data_ = tPool.free[--tPool.count];
        } else {
            data_ = static_cast<uint8_t *>(::operator new(kPooledBytes, std::align_val_t{kAlignment}, std::nothrow));
        }
        capacity_ = data_ != nullptr ? kPooledBytes : 0;
        if (data_ != nullptr) markUsable(data_, n, capacity_);
        return data_ != nullptr;
    }
    data_ = static_cast<uint8_t *>(::operator new(n, std::align_val_t{kAlignment}, std::nothrow));
    capacity_ = data_ != nullptr ? n : 0;
    return data_ != nullptr;
}

void ReadBuffer::release() {
    if (data_ == nullptr) return;
    markUsable(data_, capacity_, capacity_);
    if (capacity_ == kPooledBytes && tPool.count < BlockPool::kKept) {
        tPool.free[tPool.count++] = data_;
    } else {
        ::operator delete(data_, std::align_val_t{kAlignment});
    }
    data_ = nullptr;
    capacity_ = 0;
}

void ByteBuffer::failNextGrowthForTesting(bool fail) { gFailNextGrowth.store(fail); }

uint32_t ByteBuffer::append(const void *bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) return 0;
    if (n > capacity_ - length_) {
        // Refuse growth past 32 bits instead of wrapping the length.
        if (n > std::numeric_limits<uint32_t>::max() - length_) return 0;
        const uint64_t step = limits::kBufferGrowthStep;
        const uint64_t grown = static_cast<uint64_t>(capacity_) + (n / step + 1) * step;
        if (grown > std::numeric_limits<uint32_t>::max()) return 0;
        if (gFailNextGrowth.exchange(false)) return 0;
        void *p = std::realloc(data_, static_cast<std::size_t>(grown));
        if (p == nullptr) return 0;
        data_ = static_cast<uint8_t *>(p);
        capacity_ = static_cast<uint32_t>(grown);
    }
    std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    return n;
}

void ByteBuffer::release() {
    if (capacity_ != 0 && data_ != nullptr) {
        std::free(data_);
        clear();
    }
}

uint32_t MemoryCursor::read(void *dest, uint32_t n) {
    if (base_ == nullptr || position_ < 0 || position_ > size_ || dest == nullptr) return 0;
    const uint64_t left = static_cast<uint64_t>(size_ - position_);
    const uint32_t count = static_cast<uint32_t>(n < left ? n : left);
    if (count == 0) return 0;
    std::memcpy(dest, base_ + position_, count);
    position_ += count;
    return count;
}

int64_t MemoryCursor::seek(int64_t offset, SeekFrom origin) {
    switch (origin) {
    case SeekFrom::Start:
        if (offset > size_) {
            position_ = size_;
            return -1;
        }
        position_ = offset;
        return position_;
    case SeekFrom::Current:
        // Kept within int64 range: the cursor only ever moves by 32-bit
        // amounts from positions within a 32-bit block, but saturate anyway.
        if (offset > 0 && position_ > std::numeric_limits<int64_t>::max() - offset) position_ = std::numeric_limits<int64_t>::max();
        else if (offset < 0 && position_ < std::numeric_limits<int64_t>::min() - offset) position_ = std::numeric_limits<int64_t>::min();
        else position_ += offset;
        return position_;
    case SeekFrom::End:
        // size_ is 32-bit: only an offset near the int64 limits could
        // overflow the sum; saturate like the relative seek.
        if (size_ >= 0 && offset > std::numeric_limits<int64_t>::max() - size_) position_ = std::numeric_limits<int64_t>::max();
        else if (size_ < 0 && offset < std::numeric_limits<int64_t>::min() - size_) position_ = std::numeric_limits<int64_t>::min();
        else position_ = static_cast<int64_t>(size_) + offset;
        return position_;
    default:
        return position_;
    }
}

bool MemoryCursor::readU16(uint16_t &v, bool bigEndian) {
    uint8_t b[2];
    if (read(b, 2) != 2) return false;
    v = bigEndian ? static_cast<uint16_t>((b[0] << 8) | b[1]) : static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool MemoryCursor::readU32(uint32_t &v, bool bigEndian) {
    uint8_t b[4];
    if (read(b, 4) != 4) return false;
    v = bigEndian ? (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | b[3]
                  : le32(b);
    return true;
}

}  // namespace varnoq
