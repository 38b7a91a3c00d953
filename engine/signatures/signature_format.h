// The two signature files as bytes: headers, the 32-byte index records and
// the 56-byte signature records, and the reading of both files with every
// check of the loader in its order. The loader, varnoq-sigtool and the test
// builders share this, so writer and reader cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/limits.h"
#include "engine/signatures/record_cipher.h"
#include "engine/signatures/signature_database.h"

namespace varnoq::sigfile {

inline constexpr char kIndexFileName[] = "qz100031.qzi";
inline constexpr char kSignatureFileName[] = "qz100031.qzr";

// Common header: byte 3, low four bits, is the file kind.
inline constexpr std::size_t kHeaderKindOffset = 3;
inline constexpr uint8_t kIndexKind = 1;
inline constexpr uint8_t kSignatureKind = 3;
// What writers put into the uninterpreted header bytes 0-2 (the rest is 0).
inline constexpr char kHeaderMagic[3] = {'V', 'Q', 'Z'};
// Header bytes 4-7: CRC-32 (zlib) of the body's whole records as they are
// read (index records enciphered; the signature body unscrambled),
// little-endian. 0 means no check, as in files of
// older writers; a file with another value whose body does not match it is
// refused like a damaged body.
inline constexpr std::size_t kHeaderBodyCheckOffset = 4;

// Index record, after the pad is removed.
inline constexpr std::size_t kIndexCategoryOffset = 5;
inline constexpr std::size_t kIndexPlatformOffset = 6;
inline constexpr std::size_t kIndexNameOffset = 12;

// Signature record, after the body is unscrambled.
inline constexpr std::size_t kRecordAttributeAOffset = 4;
inline constexpr std::size_t kRecordAttributeBOffset = 5;
inline constexpr std::size_t kRecordGroupOffset = 6;
inline constexpr std::size_t kRecordSubsOffset = 8;
inline constexpr std::size_t kSubSignatureSize = 16;
// SubSignature fields.
inline constexpr std::size_t kSubOffsetOffset = 0;
inline constexpr std::size_t kSubAnchorOffset = 4;
inline constexpr std::size_t kSubSlackOffset = 8;
inline constexpr std::size_t kSubLengthOffset = 10;
inline constexpr std::size_t kSubCrcOffset = 12;

using IndexRecord = std::array<uint8_t, limits::kIndexRecordSize>;
using SignatureRecord = std::array<uint8_t, limits::kSignatureRecordSize>;

// One signature as its two records describe it, in the clear.
struct Definition {
    uint8_t category = 0;   // CategoryPrefixes code
    uint8_t platform = 0;   // PlatformPrefixes code
    std::string nameText;   // at most 20 bytes, no zero byte
    uint8_t attributeA = 0;
    uint8_t attributeB = 0;
    uint8_t group = 0;      // 0-8 stored by the loader; others counted only
    std::array<SubSignature, 3> subs{};

    bool operator==(const Definition &) const = default;
};

SubSignature decodeSubSignature(const uint8_t *bytes16);
void encodeSubSignature(const SubSignature &sub, uint8_t *bytes16);
// Anchor and CRC-32 of a pattern (at least 4 bytes, at most 65,535).
SubSignature subSignatureFor(const uint8_t *pattern, std::size_t length, uint32_t offset, uint16_t slack);

// Uninterpreted bytes are written as 0; the name text is cut at 20 bytes.
IndexRecord encodeIndexRecord(const Definition &d);
SignatureRecord encodeSignatureRecord(const Definition &d);
// The reverse. uninterpreted is set when a byte the loader ignores is not 0
// (such bytes cannot be written back by encode*).
Definition decodeRecords(const uint8_t *index32, const uint8_t *signature56, bool *uninterpreted = nullptr);

// One file as varnoq-sigtool verify reports it.
struct FileCheck {
    bool readable = false;    // opened, with a whole header
    uint8_t kind = 0;
    uint64_t records = 0;     // whole records of the kind's size
    uint32_t stored = 0;      // the header's check value (0: none)
    uint32_t computed = 0;    // CRC-32 of the whole records
    bool holds() const { return readable && (stored == 0 || stored == computed); }
};
FileCheck checkFile(const std::filesystem::path &path);

struct Keys {
    RecordKey key = defaultRecordKey();
    std::string keyString{defaultRecordKeyString()};
};

struct Images {
    std::vector<uint8_t> index;       // whole qz100031.qzi
    std::vector<uint8_t> signatures;  // whole qz100031.qzr
};

// Both files, protected. False when the cipher cannot be set up.
bool encodeDatabase(const std::vector<Definition> &definitions, const Keys &keys, Images &out);
Images headerOnlyImages();

// The two bodies, in the clear, of a database that passed every check.
struct ClearBodies {
    std::unique_ptr<uint8_t[]> index;
    std::unique_ptr<uint8_t[]> signatures;
    uint32_t count = 0;  // records in each (trailing partial records dropped)

    const uint8_t *indexRecord(uint32_t i) const { return index.get() + std::size_t{i} * limits::kIndexRecordSize; }
    const uint8_t *signatureRecord(uint32_t i) const {
        return signatures.get() + std::size_t{i} * limits::kSignatureRecordSize;
    }
};

// Reads both files with the loader's checks, in the loader's order:
// ENGINE_OK (opened then says whether both files could be opened),
// ENGINE_E_DB_HEADER, ENGINE_E_FAILED, ENGINE_E_EXCEPTION.
int32_t readFiles(const std::filesystem::path &index, const std::filesystem::path &signatures, const Keys &keys,
                  ClearBodies &out, bool &opened);
// The same over whole file images in memory; a null image of size 0 is an
// empty file, one with a size counts as a file that cannot be opened.
int32_t readImages(const uint8_t *index, std::size_t indexSize, const uint8_t *signatures,
                   std::size_t signaturesSize, const Keys &keys, ClearBodies &out, bool &opened);

}  // namespace varnoq::sigfile
