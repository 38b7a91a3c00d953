// Random access to the bytes of one document: an open file, a file cached
// whole in memory, or a private copy of a caller's buffer. Knows nothing of
// the compound-file format; moves bytes and reports counts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/platform.h"

namespace varnoq {

// What size() answers when the length cannot be known (or does not fit in
// 32 bits): no document of this engine is that long.
inline constexpr uint32_t kSizeUnknown = 0xFFFFFFFFu;

class ByteSource {
public:
    ByteSource() = default;
    ~ByteSource();
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    // Holds the descriptor (closing a held one first; false if that close
    // fails). -1 is accepted and leaves no descriptor. Transfers then go
    // through the descriptor's own position.
    bool attachDescriptor(int descriptor);
    // The same for a descriptor just opened (at position 0) whose size the
    // open's own fstat gave: the source keeps the position itself and moves
    // bytes at offsets, the size is not asked again, and the first read
    // from the start keeps what it read (the tests after the header test
    // read those bytes again). Every transfer returns what the plain calls
    // on the descriptor would.
    bool attachOpened(int descriptor, uint64_t fileSize);
    // Opens a document for scanning (read only, full sharing); -1 on failure.
    static int openReadOnly(const platform::NativePath &path, bool followLinks = true);
    bool open(const platform::NativePath &path, platform::OpenMode mode);
    // Private copy of a caller's buffer; false for null/0/held copy/held
    // descriptor; true and empty when the allocation fails.
    bool attachCopy(const uint8_t *bytes, uint32_t count);
    // Length of the copy, the file's length, or kSizeUnknown.
    uint32_t size();
    // New position or -1 (origins 0, 1, 2).
    int64_t seek(int64_t offset, SeekFrom origin);
    // Bytes moved, 0 or -1. Memory transfers are all or nothing.
    int64_t read(void *dest, uint32_t count);
    int64_t write(const void *src, uint32_t count);
    // Caches a file below 1 MiB whole.
    void cacheInMemory();
    void dropCopy();
    bool close();

    int descriptor() const { return descriptor_; }
    // The copy held in memory (null when there is none), for documents
    // edited in memory and handed back whole.
    const uint8_t *memoryBytes() const { return inMemory_ != 0 ? data_ : nullptr; }
    bool inMemory() const { return inMemory_ != 0; }
    bool dirty() const { return dirty_ != 0; }
    uint32_t length() const { return length_; }
    // Position of the memory cursor (tests).
    uint32_t cursor() const { return cursor_; }
    // Test hook: calls of read() that asked for bytes (memory or
    // descriptor), plus the one whole-file read of cacheInMemory.
    uint64_t readCalls() const { return readCalls_; }
    void resetReadCalls() { readCalls_ = 0; }
    // Test hook: when set, told of every read() that asked for bytes and of
    // the whole-file read of cacheInMemory: where it started (memory cursor
    // or file position), how much was asked, what it returned and the bytes
    // delivered. Process-wide; tests set it around single-threaded scans.
    using ReadObserver = void (*)(void *context, int64_t at, uint32_t count, int64_t result, const uint8_t *bytes);
    static void observeReads(ReadObserver observer, void *context);

    // ---- what was read, for cleaning in place ----
    // From now on, every 64-byte block of the file that a read delivers
    // whole is remembered by its CRC-32 (up to a fixed number of blocks),
    // and the bytes of a memory copy are remembered as they are cached.
    void rememberReads();
    // Stops remembering; what was remembered stays.
    void freezeReads() { remembering_ = false; }
    // True when every remembered block that the range [at, at + count)
    // touches still holds the bytes that were read there (read again now
    // through the descriptor); blocks never read are not compared. False
    // when the range cannot be read.
    bool unchangedSinceRead(int64_t at, uint32_t count);
    // Test hook: asked before every write through the descriptor with the
    // number of that write (from 1); a non-zero answer fails the write with
    // that error number, as the OS would.
    std::function<int(uint64_t)> writeFault;

private:
    void remember(uint64_t at, const uint8_t *bytes, uint64_t count);
    int64_t readAtPosition(void *dest, uint32_t count);
    int64_t readAt(void *dest, uint32_t count, int64_t at);

    int descriptor_ = -1;
    // With attachOpened: the descriptor's position as the plain calls
    // would have left it, and the size the open saw (-1: not kept, the
    // descriptor's own position and size are used).
    int64_t position_ = -1;
    int64_t fileSize_ = -1;
    // Bytes [0, headLength_) of the file in buffer_, while not in memory.
    uint32_t headLength_ = 0;
    uint8_t inMemory_ = 0;
    uint32_t length_ = 0;
    uint8_t *data_ = nullptr;  // buffer_'s block while inMemory_
    ReadBuffer buffer_;
    ReadBuffer bounce_;  // large reads into a destination off a cache line
    uint32_t cursor_ = 0;  // offset into data_, 0..length_
    uint8_t dirty_ = 0;
    uint64_t readCalls_ = 0;
    bool remembering_ = false;
    std::vector<uint32_t> blockCrc_;   // by block number
    std::vector<uint8_t> blockKnown_;  // 1 where blockCrc_ holds a read
    uint64_t writes_ = 0;
};

}  // namespace varnoq
