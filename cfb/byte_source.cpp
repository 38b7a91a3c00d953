#include "cfb/byte_source.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include <zlib.h>

#include "cfb/cfb_limits.h"

namespace varnoq {

namespace {
ByteSource::ReadObserver gObserver = nullptr;
void *gObserverContext = nullptr;

void observed(int64_t at, uint32_t count, int64_t result, const void *bytes) {
    if (gObserver != nullptr) gObserver(gObserverContext, at, count, result, static_cast<const uint8_t *>(bytes));
}
}  // namespace

void ByteSource::observeReads(ReadObserver observer, void *context) {
    gObserver = observer;
    gObserverContext = context;
}

namespace {
// What the header test reads; the first read from the start of an opened
// file fetches at least this much, so that the tests after it (a package's
// magic) cost no call of their own.
constexpr uint32_t kHeadBytes = 512;
// Reads at least this large into a destination off a cache line go through
// an aligned block: the kernel's copy there costs several times a memcpy.
constexpr uint32_t kBounceFrom = 16u << 10;
constexpr uint32_t kBounceBlock = static_cast<uint32_t>(ReadBuffer::kPooledBytes);
}  // namespace

ByteSource::~ByteSource() {
    close();
    if (descriptor_ >= 0) platform::close(descriptor_);
}

bool ByteSource::attachDescriptor(int descriptor) {
    if (descriptor_ >= 0) {
        if (platform::close(descriptor_) != 0) return false;
        descriptor_ = -1;
    }
    descriptor_ = descriptor < 0 ? -1 : descriptor;
    position_ = -1;
    fileSize_ = -1;
    if (inMemory_ == 0) buffer_.release();
    headLength_ = 0;
    return true;
}

bool ByteSource::attachOpened(int descriptor, uint64_t fileSize) {
    if (!attachDescriptor(descriptor)) return false;
    if (descriptor_ >= 0 && fileSize <= static_cast<uint64_t>(INT64_MAX)) {
        position_ = 0;
        fileSize_ = static_cast<int64_t>(fileSize);
    }
    return true;
}

int ByteSource::openReadOnly(const platform::NativePath &path, bool followLinks) {
    return platform::openReadOnly(path, followLinks);
}

bool ByteSource::open(const platform::NativePath &path, platform::OpenMode mode) {
    if (path.empty()) return false;
    const int fd = platform::openWithMode(path, mode);
    if (fd < 0) return false;
    if (descriptor_ >= 0) platform::close(descriptor_);
    descriptor_ = fd;
    position_ = -1;
    fileSize_ = -1;
    if (inMemory_ == 0) buffer_.release();
    headLength_ = 0;
    return true;
}

bool ByteSource::attachCopy(const uint8_t *bytes, uint32_t count) {
    if (bytes == nullptr || count == 0 || data_ != nullptr || inMemory_ != 0 || descriptor_ >= 0) return false;
    // An allocation failure leaves the source empty but counts as attached:
    // every later read then transfers nothing.
    if (!buffer_.reserve(count)) return true;
    std::memcpy(buffer_.data(), bytes, count);
    data_ = buffer_.data();
    length_ = count;
    cursor_ = 0;
    inMemory_ = 1;
    dirty_ = 0;
    return true;
}

uint32_t ByteSource::size() {
    if (inMemory_ != 0) return length_;
    if (descriptor_ < 0) return kSizeUnknown;
    int64_t end;
    if (position_ >= 0) {
        end = fileSize_;
    } else {
        const int64_t here = platform::seek(descriptor_, 0, SeekFrom::Current);
        if (here < 0) return kSizeUnknown;
        end = platform::seek(descriptor_, 0, SeekFrom::End);
        const int64_t back = platform::seek(descriptor_, here, SeekFrom::Start);
        if (end < 0 || back != here) return kSizeUnknown;
    }
    // Sizes are 32-bit; a larger file reports the largest value, which the
    // reader treats like a failed query (every sector number stays usable).
    return end >= kSizeUnknown ? kSizeUnknown : static_cast<uint32_t>(end);
}

int64_t ByteSource::seek(int64_t offset, SeekFrom origin) {
    if (inMemory_ != 0) {
        const int64_t length = length_;
        int64_t target;
        switch (origin) {
        case SeekFrom::Start:
            if (offset < 0 || offset > length) return -1;
            target = offset;
            break;
        case SeekFrom::Current: {
            const int64_t here = cursor_;
            if (offset > length - here || offset < -here) return -1;
            target = here + offset;
            break;
        }
        case SeekFrom::End:
            if (offset > 0 || offset < -length) return -1;
            target = length + offset;
            break;
        default:
            return -1;
        }
        cursor_ = static_cast<uint32_t>(target);
        return target;
    }
    if (descriptor_ < 0) return -1;
    if (position_ < 0) return platform::seek(descriptor_, offset, origin);
    // As lseek answers: any position from 0 on, past the end too.
    const int64_t base = origin == SeekFrom::Current ? position_ : origin == SeekFrom::End ? fileSize_ : 0;
    if (offset > 0 && base > INT64_MAX - offset) return -1;
    const int64_t target = base + offset;
    if (target < 0) return -1;
    position_ = target;
    return target;
}

int64_t ByteSource::read(void *dest, uint32_t count) {
    if (count == 0) return 0;
    ++readCalls_;
    if (dest == nullptr) return 0;
    // All or nothing from memory: a range crossing the copy's end goes to
    // the descriptor (at its own position), never partly served here.
    if (inMemory_ != 0 && data_ != nullptr && count <= length_ - cursor_) {
        std::memcpy(dest, data_ + cursor_, count);
        observed(cursor_, count, count, dest);
        cursor_ += count;
        return count;
    }
    if (descriptor_ < 0) return 0;
    if (position_ >= 0) {
        const int64_t here = position_;
        const int64_t got = readAtPosition(dest, count);
        observed(here, count, got, dest);
        if (remembering_ && got > 0)
            remember(static_cast<uint64_t>(here), static_cast<const uint8_t *>(dest), static_cast<uint64_t>(got));
        return got;
    }
    const int64_t here =
        remembering_ || gObserver != nullptr ? platform::seek(descriptor_, 0, SeekFrom::Current) : -1;
    const int64_t got = platform::read(descriptor_, dest, count);
    observed(here, count, got, dest);
    if (remembering_ && here >= 0 && got > 0)
        remember(static_cast<uint64_t>(here), static_cast<const uint8_t *>(dest), static_cast<uint64_t>(got));
    return got;
}

int64_t ByteSource::readAtPosition(void *dest, uint32_t count) {
    const int64_t at = position_;
    if (inMemory_ == 0 && headLength_ > 0 && static_cast<uint64_t>(at) + count <= headLength_) {
        std::memcpy(dest, buffer_.data() + at, count);
        position_ += count;
        return count;
    }
    // Nothing lies at or past the end the open saw (a read there returns 0).
    if (at >= fileSize_) return 0;
    if (at == 0 && inMemory_ == 0 && headLength_ == 0 && count <= kHeadBytes) {
        const auto want = static_cast<uint32_t>(std::min<int64_t>(fileSize_, kHeadBytes));
        // A small file's block is the one its cache fills later.
        if (buffer_.reserve(fileSize_ < limits::kCacheLimit ? static_cast<std::size_t>(fileSize_) : want)) {
            const int64_t got = platform::readAt(descriptor_, buffer_.data(), want, 0);
            if (got < 0) return -1;
            headLength_ = static_cast<uint32_t>(got);
            const uint32_t n = std::min(count, headLength_);
            std::memcpy(dest, buffer_.data(), n);
            position_ = n;
            return n;
        }
    }
    const int64_t got = readAt(dest, count, at);
    if (got > 0) position_ += got;
    return got;
}

int64_t ByteSource::readAt(void *dest, uint32_t count, int64_t at) {
    if (count < kBounceFrom || reinterpret_cast<uintptr_t>(dest) % 64 == 0 || !bounce_.reserve(kBounceBlock))
        return platform::readAt(descriptor_, dest, count, at);
    auto *out = static_cast<uint8_t *>(dest);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = std::min(count - done, kBounceBlock);
        const int64_t got = platform::readAt(descriptor_, bounce_.data(), piece, at + done);
        if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        std::memcpy(out + done, bounce_.data(), static_cast<std::size_t>(got));
        done += static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < piece) break;
    }
    return done;
}

int64_t ByteSource::write(const void *src, uint32_t count) {
    if (count == 0) return 0;
    if (src == nullptr) return 0;
    if (inMemory_ != 0 && data_ != nullptr && count <= length_ - cursor_) {
        std::memcpy(data_ + cursor_, src, count);
        cursor_ += count;
        dirty_ = 1;
        return count;
    }
    if (descriptor_ < 0) return 0;
    ++writes_;
    if (writeFault) {
        if (const int error = writeFault(writes_)) {
            errno = error;
            return -1;
        }
    }
    if (position_ < 0) return platform::write(descriptor_, src, count);
    const int64_t put = platform::writeAt(descriptor_, src, count, position_);
    if (put > 0) {
        headLength_ = 0;  // what was kept of the file may no longer be so
        position_ += put;
        fileSize_ = std::max(fileSize_, position_);
    }
    return put;
}

void ByteSource::rememberReads() {
    remembering_ = true;
    if (!blockCrc_.empty()) return;
    const uint32_t n = size();
    if (n == kSizeUnknown) return;
    const std::size_t blocks = std::min<std::size_t>(n / limits::kMiniSectorSize, limits::kRememberedBlocks);
    try {
        blockCrc_.assign(blocks, 0);
        blockKnown_.assign(blocks, 0);
    } catch (const std::bad_alloc &) {
        blockCrc_.clear();
        blockKnown_.clear();
    }
    if (inMemory_ != 0 && data_ != nullptr) remember(0, data_, length_);
}

void ByteSource::remember(uint64_t at, const uint8_t *bytes, uint64_t count) {
    constexpr uint64_t kBlock = limits::kMiniSectorSize;
    // Only blocks the read covers whole.
    uint64_t block = (at + kBlock - 1) / kBlock;
    while ((block + 1) * kBlock <= at + count && block < blockCrc_.size()) {
        const uint8_t *p = bytes + (block * kBlock - at);
        blockCrc_[block] = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(kBlock)));
        blockKnown_[block] = 1;
        ++block;
    }
}

bool ByteSource::unchangedSinceRead(int64_t at, uint32_t count) {
    constexpr uint64_t kBlock = limits::kMiniSectorSize;
    if (at < 0 || descriptor_ < 0) return false;
    const uint64_t first = static_cast<uint64_t>(at) / kBlock;
    const uint64_t last = (static_cast<uint64_t>(at) + count + kBlock - 1) / kBlock;
    uint8_t bytes[limits::kMiniSectorSize];
    for (uint64_t block = first; block < last && block < blockCrc_.size(); ++block) {
        if (blockKnown_[block] == 0) continue;
        const int64_t offset = static_cast<int64_t>(block * kBlock);
        if (position_ >= 0) {
            if (platform::readAt(descriptor_, bytes, static_cast<uint32_t>(kBlock), offset) != static_cast<int64_t>(kBlock))
                return false;
        } else if (platform::seek(descriptor_, offset, SeekFrom::Start) != offset ||
                   platform::read(descriptor_, bytes, static_cast<uint32_t>(kBlock)) != static_cast<int64_t>(kBlock)) {
            return false;
        }
        if (static_cast<uint32_t>(::crc32(0, bytes, static_cast<uInt>(kBlock))) != blockCrc_[block]) return false;
    }
    return true;
}

void ByteSource::cacheInMemory() {
    const uint32_t n = size();
    if (n == 0 || n >= limits::kCacheLimit) return;  // a failed size (kSizeUnknown) too
    if (descriptor_ < 0 || data_ != nullptr || inMemory_ != 0) return;
    // The head already read stays where it is when the block is large
    // enough (a pooled one always is); only the rest is read.
    if (buffer_.data() == nullptr || buffer_.capacity() < n) headLength_ = 0;
    if (!buffer_.reserve(n)) return;
    ++readCalls_;
    uint8_t *copy = buffer_.data();
    int64_t got;
    if (position_ >= 0) {
        // One read of the whole file from its start, as seek and read give it.
        const uint32_t have = std::min(headLength_, n);
        const int64_t rest = have < n ? platform::readAt(descriptor_, copy + have, n - have, have) : 0;
        got = rest < 0 ? -1 : have + rest;
        position_ = got > 0 ? got : 0;
        observed(0, n, got, copy);
    } else {
        const bool atStart = platform::seek(descriptor_, 0, SeekFrom::Start) == 0;
        got = atStart ? platform::read(descriptor_, copy, n) : -1;
        if (atStart) observed(0, n, got, copy);
    }
    if (got != static_cast<int64_t>(n)) {
        if (headLength_ == 0) buffer_.release();
        return;
    }
    if (remembering_) remember(0, copy, n);
    // The descriptor stays open, positioned at the end of the file.
    data_ = copy;
    length_ = n;
    cursor_ = 0;
    inMemory_ = 1;
    headLength_ = 0;
}

void ByteSource::dropCopy() {
    buffer_.release();
    data_ = nullptr;
    length_ = 0;
    cursor_ = 0;
    inMemory_ = 0;
    dirty_ = 0;
    headLength_ = 0;
}

bool ByteSource::close() {
    if (data_ != nullptr || inMemory_ != 0) {
        if (dirty_ != 0 && descriptor_ >= 0 && data_ != nullptr) {
            // Write the changed copy back whole and leave the descriptor
            // where it was; the results are not looked at.
            if (position_ >= 0) {
                platform::writeAt(descriptor_, data_, length_, 0);
            } else {
                const int64_t here = platform::seek(descriptor_, 0, SeekFrom::Current);
                platform::seek(descriptor_, 0, SeekFrom::Start);
                platform::write(descriptor_, data_, length_);
                if (here >= 0) platform::seek(descriptor_, here, SeekFrom::Start);
            }
        }
        dropCopy();
    }
    buffer_.release();
    bounce_.release();
    headLength_ = 0;
    if (descriptor_ >= 0) {
        if (platform::close(descriptor_) != 0) return false;
        descriptor_ = -1;
    }
    position_ = -1;
    fileSize_ = -1;
    return true;
}

}  // namespace varnoq
