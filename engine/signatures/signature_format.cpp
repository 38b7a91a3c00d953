// Encoding and checked reading of the two signature files.
#include "engine/signatures/signature_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>

#include "base/byte_buffer.h"
#include "platform/platform.h"
#include "varnoq/varnoq.h"

namespace varnoq::sigfile {

namespace {

// Turns signature definitions into the two file images and reads such images back into clear
// record bodies. On the reading path a file or memory block is wrapped as a byte source, its
// header and body are pulled into a buffer, and the signature body is unscrambled and checked
// before the index file is read at all; the index records are then checked and deciphered. Writing
// runs the same steps backwards, so the check value covers the same bytes both ways. Record i of
// one file belongs to record i of the other, so both must hold the same number of whole records.
constexpr std::size_t kHeaderSize = limits::kSignatureHeaderSize;
constexpr std::size_t kHeaderFirstPart = 4;  // the header is read as 4 + 44 bytes

// A file or a memory image read front to back.
class Source {
public:
    virtual ~Source() = default;
    // Total size, or -1 when it cannot be found.
    virtual int64_t size() = 0;
    // Back to the first byte.
    virtual bool rewind() = 0;
    // True when exactly n bytes were delivered.
    virtual bool read(uint8_t *dest, std::size_t n) = 0;
};

// Owns the descriptor from construction to destruction. A failed open leaves it negative, so
// callers test isOpen() before they read.
class FileSource final : public Source {
public:
    explicit FileSource(const std::filesystem::path &path) : fd_(platform::openReadOnly(path)) {}
    ~FileSource() override {
        if (fd_ >= 0) platform::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    bool isOpen() const { return fd_ >= 0; }
    // Seeking to the end yields the size but also leaves the position there, so rewind() has to
    // come before the first read.
    int64_t size() override { return platform::seek(fd_, 0, SeekFrom::End); }
    bool rewind() override { return platform::seek(fd_, 0, SeekFrom::Start) == 0; }
    bool read(uint8_t *dest, std::size_t n) override {
        // One call moves a whole body of a regular file; the loop only
        // covers a system that delivers it in parts.
        std::size_t done = 0;
        while (done < n) {
            // The cap keeps each request within the 32-bit count that platform::read takes, even
            // where std::size_t is wider.
            const std::size_t want = std::min<std::size_t>(n - done, 0x40000000);
            const int64_t got = platform::read(fd_, dest + done, static_cast<uint32_t>(want));
            // End of file (0) and an error (negative) both count as failure, since the caller
            // asked for exactly n bytes; dest may then be partly filled.
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
};

// Borrows the caller's bytes without copying them, so they must outlive the source.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t *bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    int64_t size() override { return static_cast<int64_t>(size_); }
    bool rewind() override {
        position_ = 0;
        return true;
    }
    bool read(uint8_t *dest, std::size_t n) override {
        // position_ never passes size_, so this subtraction cannot wrap, whereas position_ + n
        // could for a huge n.
        if (n > size_ - position_) return false;
        if (n > 0) std::memcpy(dest, bytes_ + position_, n);
        position_ += n;
        return true;
    }

private:
    const uint8_t *bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// One file as read: kind and check come from the header and are set even when the file ends there,
// in which case bytes stays null and size 0.
struct Body {
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t size = 0;
    uint8_t kind = 0;
    uint32_t check = 0;
};

// Gives 0 for an unknown kind; callers must test for that before dividing by it.
std::size_t recordSizeOf(uint8_t kind) {
    return kind == kIndexKind ? limits::kIndexRecordSize : kind == kSignatureKind ? limits::kSignatureRecordSize : 0;
}

// CRC-32 of the body's whole records, as they are read: the index file's
// as stored (each record is enciphered on its own), the signature file's
// with the scrambling of the whole body undone. Bytes after the last whole
// record stay ignored, as they always were.
uint32_t bodyCheck(const uint8_t *body, std::size_t size, std::size_t recordSize) {
    // Rounds down to whole records: a 120-byte body of 56-byte records gives 120 / 56 * 56 = 112,
    // leaving the last 8 bytes out. Size 0 for an unknown kind covers nothing.
    const std::size_t covered = recordSize == 0 ? 0 : size / recordSize * recordSize;
    // This start value is 0, so a body without a whole record has check 0, which is also what a
    // header without a check holds.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < covered) {
        const std::size_t piece = std::min<std::size_t>(covered - done, 0x40000000);
        crc = ::crc32(crc, body + done, static_cast<uInt>(piece));
        done += piece;
    }
    return static_cast<uint32_t>(crc);
}

// A body whose header carries a check value must match it.
bool bodyHolds(const Body &body, std::size_t recordSize) {
    // The caller must first bring the body into the form the check was taken over: signature body
    // unscrambled, index records still enciphered.
    return body.check == 0 || bodyCheck(body.bytes.get(), body.size, recordSize) == body.check;
}

// Size, header (4 + 44 bytes), body in one read. The header-only file and
// the failures are those of the loader's table.
int32_t readFile(Source &source, Body &body) {
    const int64_t total = source.size();
    if (total < 0 || !source.rewind()) return ENGINE_E_DB_HEADER;
    uint8_t header[kHeaderSize];
    if (!source.read(header, kHeaderFirstPart)) return ENGINE_E_DB_HEADER;
    if (!source.read(header + kHeaderFirstPart, kHeaderSize - kHeaderFirstPart)) return ENGINE_E_DB_HEADER;
    // Kind and check are stored before the size tests, so that checkFile can still report them for
    // a file that is only a header.
    body.kind = header[kHeaderKindOffset] & 0x0F;
    body.check = le32(header + kHeaderBodyCheckOffset);
    const auto size = static_cast<uint64_t>(total);
    // A header without a body is a result of its own: readDatabase passes it on as a failure,
    // while checkFile accepts it as a readable file with no records.
    if (size == kHeaderSize) return ENGINE_E_FAILED;
    // Read whole a header said was there but is not: a file that shrank.
    if (size < kHeaderSize) return ENGINE_E_DB_HEADER;
    // Refused like a body there is no memory for, before allocating it.
    if (size - kHeaderSize > limits::kMaxSignatureBody) return ENGINE_E_EXCEPTION;
    body.size = static_cast<std::size_t>(size - kHeaderSize);
    // The nothrow form turns lack of memory into a null pointer, and so into a status code instead
    // of an exception.
    body.bytes.reset(new (std::nothrow) uint8_t[body.size]);
    if (!body.bytes || !source.read(body.bytes.get(), body.size)) return ENGINE_E_EXCEPTION;
    return ENGINE_OK;
}

// The order of the steps decides which status is returned when both files are bad: the signature
// file's failure wins, because the index is not read until that file has passed. out is written
// only after the last check, so a failed load leaves it as it was.
int32_t readDatabase(Source &index, Source &signatures, const Keys &keys, ClearBodies &out) {
    Body sig;
    int32_t status = readFile(signatures, sig);
    if (status != ENGINE_OK) return status;
    if (sig.kind != kSignatureKind) return ENGINE_E_EXCEPTION;
    // Undone over the whole body, trailing partial record included, just as encodeDatabase
    // scrambles it in one piece; the check below needs the clear bytes.
    unscrambleSignatureBody(sig.bytes.get(), sig.size);
    if (!bodyHolds(sig, limits::kSignatureRecordSize)) return ENGINE_E_EXCEPTION;

    Body idx;
    status = readFile(index, idx);
    if (status != ENGINE_OK) return status;
    // The cipher state lives for this load only.
    const RecordCipher cipher(keys.key);
    const auto pad = cipher.deriveRecordPad(keys.keyString);
    if (!pad) return ENGINE_E_EXCEPTION;
    const std::size_t n = idx.size / limits::kIndexRecordSize;
    // Must run before the pad is applied, because the index check covers the enciphered records.
    if (idx.kind != kIndexKind || !bodyHolds(idx, limits::kIndexRecordSize)) return ENGINE_E_EXCEPTION;
    // The same pad serves each record, so records decipher independently and a trailing partial
    // one is left alone.
    for (std::size_t i = 0; i < n; ++i) applyRecordPad(idx.bytes.get() + i * limits::kIndexRecordSize, *pad);
    // Whole records are compared, not file sizes: a 160-byte signature file holds (160 - 48) / 56
    // = 2 records and needs an index file with 2 records, such as 48 + 2 * 32 = 112 bytes.
    const std::size_t m = sig.size / limits::kSignatureRecordSize;
    if (m != n) return ENGINE_E_EXCEPTION;

    out.index = std::move(idx.bytes);
    out.signatures = std::move(sig.bytes);
    out.count = static_cast<uint32_t>(n);  // bounded by kMaxSignatureBody / 32
    return ENGINE_OK;
}

void writeHeader(std::vector<uint8_t> &out, uint8_t kind) {
    // Drops whatever the vector held and zeroes the check field, which therefore means "no check"
    // until encodeDatabase fills it in.
    out.assign(kHeaderSize, 0);
    std::memcpy(out.data(), kHeaderMagic, sizeof kHeaderMagic);
    out[kHeaderKindOffset] = kind;
}

}  // namespace

// Fields are taken one by one at fixed offsets in little-endian order, so the result depends on
// neither the host's byte order nor the struct's layout.
SubSignature decodeSubSignature(const uint8_t *b) {
    SubSignature s;
    s.offset = le32(b + kSubOffsetOffset);
    s.anchor = le32(b + kSubAnchorOffset);
    s.slack = le16(b + kSubSlackOffset);
    s.length = le16(b + kSubLengthOffset);
    s.crc = le32(b + kSubCrcOffset);
    return s;
}

void encodeSubSignature(const SubSignature &s, uint8_t *b) {
    storeLe32(b, kSubSignatureSize, kSubOffsetOffset, s.offset);
    storeLe32(b, kSubSignatureSize, kSubAnchorOffset, s.anchor);
    storeLe16(b, kSubSignatureSize, kSubSlackOffset, s.slack);
    storeLe16(b, kSubSignatureSize, kSubLengthOffset, s.length);
    storeLe32(b, kSubSignatureSize, kSubCrcOffset, s.crc);
}

SubSignature subSignatureFor(const uint8_t *pattern, std::size_t length, uint32_t offset, uint16_t slack) {
    SubSignature s;
    s.offset = offset;
    s.slack = slack;
    // The anchor needs four bytes and the length field holds 16 bits. A pattern outside that range
    // comes back with length 0, which ends a signature, so callers should test length before using
    // the result.
    if (pattern == nullptr || length < 4 || length > 0xFFFF) return s;
    s.length = static_cast<uint16_t>(length);
    s.anchor = le32(pattern);
    s.crc = static_cast<uint32_t>(crc32(0, pattern, static_cast<uInt>(length)));
    return s;
}

IndexRecord encodeIndexRecord(const Definition &d) {
    IndexRecord r{};
    r[kIndexCategoryOffset] = d.category;
    r[kIndexPlatformOffset] = d.platform;
    // A name that fills the field has no zero byte after it in the record; decodeRecords therefore
    // stops at the field's end as well as at a zero.
    const std::size_t n = std::min<std::size_t>(d.nameText.size(), limits::kNameTextSize);
    std::memcpy(r.data() + kIndexNameOffset, d.nameText.data(), n);
    return r;
}

SignatureRecord encodeSignatureRecord(const Definition &d) {
    SignatureRecord r{};
    r[kRecordAttributeAOffset] = d.attributeA;
    r[kRecordAttributeBOffset] = d.attributeB;
    r[kRecordGroupOffset] = d.group;
    for (std::size_t i = 0; i < d.subs.size(); ++i)
        encodeSubSignature(d.subs[i], r.data() + kRecordSubsOffset + i * kSubSignatureSize);
    return r;
}

Definition decodeRecords(const uint8_t *index32, const uint8_t *signature56, bool *uninterpreted) {
    Definition d;
    d.category = index32[kIndexCategoryOffset];
    d.platform = index32[kIndexPlatformOffset];
    const uint8_t *text = index32 + kIndexNameOffset;
    std::size_t n = 0;
    while (n < limits::kNameTextSize && text[n] != 0) ++n;
    d.nameText.assign(reinterpret_cast<const char *>(text), n);
    d.attributeA = signature56[kRecordAttributeAOffset];
    d.attributeB = signature56[kRecordAttributeBOffset];
    d.group = signature56[kRecordGroupOffset];
    for (std::size_t i = 0; i < d.subs.size(); ++i)
        d.subs[i] = decodeSubSignature(signature56 + kRecordSubsOffset + i * kSubSignatureSize);
    // Optional lossless test: if it reports false, encoding the returned definition again gives
    // the same two records.
    if (uninterpreted != nullptr) {
        bool other = false;
        for (std::size_t i = 0; i < kIndexNameOffset; ++i)
            if (i != kIndexCategoryOffset && i != kIndexPlatformOffset && index32[i] != 0) other = true;
        // Starts at the name's end, so it catches bytes hidden behind the terminating zero; a name
        // filling the field leaves nothing to look at.
        for (std::size_t i = n; i < limits::kNameTextSize; ++i)
            if (text[i] != 0) other = true;
        for (std::size_t i = 0; i < kRecordSubsOffset; ++i)
            if (i != kRecordAttributeAOffset && i != kRecordAttributeBOffset && i != kRecordGroupOffset &&
                signature56[i] != 0)
                other = true;
        *uninterpreted = other;
    }
    return d;
}

// When the pad cannot be derived it returns before touching out. Otherwise both images are
// replaced.
bool encodeDatabase(const std::vector<Definition> &definitions, const Keys &keys, Images &out) {
    const RecordCipher cipher(keys.key);
    const auto pad = cipher.deriveRecordPad(keys.keyString);
    if (!pad) return false;
    writeHeader(out.index, kIndexKind);
    writeHeader(out.signatures, kSignatureKind);
    for (const Definition &d : definitions) {
        IndexRecord ir = encodeIndexRecord(d);
        // The same call enciphers here and deciphers in readDatabase, so applying the pad twice
        // restores the record.
        applyRecordPad(ir.data(), *pad);
        out.index.insert(out.index.end(), ir.begin(), ir.end());
        const SignatureRecord sr = encodeSignatureRecord(d);
        out.signatures.insert(out.signatures.end(), sr.begin(), sr.end());
    }
    for (auto [image, recordSize] : {std::pair{&out.index, limits::kIndexRecordSize},
                                     std::pair{&out.signatures, limits::kSignatureRecordSize}}) {
        // Taken while the index records are already enciphered and the signature body is still
        // clear, the state in which readDatabase checks each. Moving the scrambling below ahead of
        // this loop would make readers refuse the file.
        const uint32_t check = bodyCheck(image->data() + kHeaderSize, image->size() - kHeaderSize, recordSize);
        storeLe32(image->data(), image->size(), kHeaderBodyCheckOffset, check);
    }
    scrambleSignatureBody(out.signatures.data() + kHeaderSize, out.signatures.size() - kHeaderSize);
    return true;
}

// Looks at one file alone and needs no keys, since the index check covers enciphered records.
// Unopenable files and those with a short header, or a body that is too large or cannot be read,
// return with readable still false.
FileCheck checkFile(const std::filesystem::path &path) {
    FileCheck check;
    FileSource source(path);
    Body body;
    if (!source.isOpen()) return check;
    const int32_t status = readFile(source, body);
    if (status != ENGINE_OK && status != ENGINE_E_FAILED) return check;  // header-only: no records
    check.readable = true;
    check.kind = body.kind;
    const std::size_t recordSize = recordSizeOf(body.kind);
    check.records = recordSize == 0 ? 0 : body.size / recordSize;
    check.stored = body.check;
    if (body.bytes && body.kind == kSignatureKind) unscrambleSignatureBody(body.bytes.get(), body.size);
    // Without a body the result is 0, so a header-only file holds only if its stored check is 0
    // too.
    check.computed = body.bytes ? bodyCheck(body.bytes.get(), body.size, recordSize) : 0;
    return check;
}

// readFile answers such an image with ENGINE_E_FAILED, so it does not load as an empty database.
Images headerOnlyImages() {
    Images images;
    writeHeader(images.index, kIndexKind);
    writeHeader(images.signatures, kSignatureKind);
    return images;
}

int32_t readFiles(const std::filesystem::path &index, const std::filesystem::path &signatures, const Keys &keys,
                  ClearBodies &out, bool &opened) {
    opened = false;
    FileSource sig(signatures);
    // ENGINE_OK with opened false means nothing was read and out is untouched, so callers must
    // look at opened before using out. Both files are opened before either is read.
    if (!sig.isOpen()) return ENGINE_OK;
    FileSource idx(index);
    if (!idx.isOpen()) return ENGINE_OK;
    opened = true;
    return readDatabase(idx, sig, keys, out);
}

int32_t readImages(const uint8_t *index, std::size_t indexSize, const uint8_t *signatures,
                   std::size_t signaturesSize, const Keys &keys, ClearBodies &out, bool &opened) {
    opened = false;
    // Mirrors a file that cannot be opened. A null image of size 0 goes on instead and fails at
    // the header read with ENGINE_E_DB_HEADER.
    if ((signatures == nullptr && signaturesSize != 0) || (index == nullptr && indexSize != 0)) return ENGINE_OK;
    opened = true;
    MemorySource sig(signatures, signaturesSize);
    MemorySource idx(index, indexSize);
    return readDatabase(idx, sig, keys, out);
}

}  // namespace varnoq::sigfile
