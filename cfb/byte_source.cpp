#include "cfb/byte_source.h"

#include <cerrno>
#include <algorithm>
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
    return true;
}

bool ByteSource::attachCopy(const uint8_t *bytes, uint32_t count) {
    if (bytes == nullptr || count == 0 || data_ != nullptr || inMemory_ != 0 || descriptor_ >= 0) return false;
    // An allocation failure leaves the source empty but counts as attached:
    // every later read then transfers nothing.
    uint8_t *copy = new (std::nothrow) uint8_t[count];
    if (copy == nullptr) return true;
    std::memcpy(copy, bytes, count);
    data_ = copy;
    length_ = count;
    cursor_ = 0;
    inMemory_ = 1;
    dirty_ = 0;
    return true;
}

uint32_t ByteSource::size() {
    if (inMemory_ != 0) return length_;
    if (descriptor_ < 0) return kSizeUnknown;
    const int64_t here = platform::seek(descriptor_, 0, SeekFrom::Current);
    if (here < 0) return kSizeUnknown;
    const int64_t end = platform::seek(descriptor_, 0, SeekFrom::End);
    const int64_t back = platform::seek(descriptor_, here, SeekFrom::Start);
    if (end < 0 || back != here) return kSizeUnknown;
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
    return platform::seek(descriptor_, offset, origin);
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
    const int64_t here =
        remembering_ || gObserver != nullptr ? platform::seek(descriptor_, 0, SeekFrom::Current) : -1;
    const int64_t got = platform::read(descriptor_, dest, count);
    observed(here, count, got, dest);
    if (remembering_ && here >= 0 && got > 0)
        remember(static_cast<uint64_t>(here), static_cast<const uint8_t *>(dest), static_cast<uint64_t>(got));
    return got;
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
    return platform::write(descriptor_, src, count);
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
        if (platform::seek(descriptor_, offset, SeekFrom::Start) != offset ||
            platform::read(descriptor_, bytes, static_cast<uint32_t>(kBlock)) != static_cast<int64_t>(kBlock))
            return false;
        if (static_cast<uint32_t>(::crc32(0, bytes, static_cast<uInt>(kBlock))) != blockCrc_[block]) return false;
    }
    return true;
}

void ByteSource::cacheInMemory() {
    const uint32_t n = size();
    if (n == 0 || n >= limits::kCacheLimit) return;  // a failed size (kSizeUnknown) too
    if (descriptor_ < 0 || data_ != nullptr) return;
    uint8_t *copy = new (std::nothrow) uint8_t[n];
    if (copy == nullptr) return;
    ++readCalls_;
    const bool atStart = platform::seek(descriptor_, 0, SeekFrom::Start) == 0;
    const int64_t got = atStart ? platform::read(descriptor_, copy, n) : -1;
    if (atStart) observed(0, n, got, copy);
    if (got != static_cast<int64_t>(n)) {
        delete[] copy;
        return;
    }
    if (remembering_) remember(0, copy, n);
    // The descriptor stays open, positioned at the end of the file.
    data_ = copy;
    length_ = n;
    cursor_ = 0;
    inMemory_ = 1;
}

void ByteSource::dropCopy() {
    delete[] data_;
    data_ = nullptr;
    length_ = 0;
    cursor_ = 0;
    inMemory_ = 0;
    dirty_ = 0;
}

bool ByteSource::close() {
    if (data_ != nullptr || inMemory_ != 0) {
        if (dirty_ != 0 && descriptor_ >= 0 && data_ != nullptr) {
            // Write the changed copy back whole and leave the descriptor
            // where it was; the results are not looked at.
            const int64_t here = platform::seek(descriptor_, 0, SeekFrom::Current);
            platform::seek(descriptor_, 0, SeekFrom::Start);
            platform::write(descriptor_, data_, length_);
            if (here >= 0) platform::seek(descriptor_, here, SeekFrom::Start);
        }
        dropCopy();
    }
    if (descriptor_ >= 0) {
        if (platform::close(descriptor_) != 0) return false;
        descriptor_ = -1;
    }
    return true;
}

}  // namespace varnoq
