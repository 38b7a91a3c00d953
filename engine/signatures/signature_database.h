// The signature database: nine groups of signature entries, loaded from the
// index file (enciphered name records) and the signature file (scrambled
// body). Immutable once loaded, so any number of scans may read it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/limits.h"

namespace varnoq {

// One anchored CRC-32 check (16 bytes in the signature record).
struct SubSignature {
    uint32_t offset = 0;  // expected position from the start of the span
    uint32_t anchor = 0;  // first four pattern bytes, little-endian
    uint16_t slack = 0;   // how far before/after offset the pattern may begin
    uint16_t length = 0;  // pattern bytes; 0 ends the signature here
    uint32_t crc = 0;     // CRC-32 of the pattern bytes

    bool operator==(const SubSignature &) const = default;
};

// A found virus is reported as this plus its entry's identifier, so that
// no identifier is mistaken for a status code or for 0 (nothing found).
inline constexpr uint32_t kVirusIdBase = 0x11000000u;

enum class SignatureGroup : uint8_t {
    Dormant = 0,
    WordTextWindow = 1,
    PowerPointStorage = 2,
    WordMacro = 3,
    VbaModuleStream = 4,
    BookModuleStream = 5,
    VbaModuleSource = 6,
    MacroHeuristic = 7,
    MacroSheet = 8,
};

struct SignatureEntry {
    uint32_t identifier = 0;
    uint8_t attributeA = 0;
    uint8_t attributeB = 0;
    uint8_t group = 0;
    std::array<SubSignature, 3> subs{};
    std::array<char, limits::kVirusNameSize> name{};  // zero-terminated, zero-filled
};

class SignatureIndex;  // engine/signatures/signature_index.h

// Entries of one group in file order, and the anchor index that the engine
// builds over them after loading (null before; matching then walks the
// entries front to back, with the same answers).
struct SignatureList : std::vector<SignatureEntry> {
    using std::vector<SignatureEntry>::vector;
    std::shared_ptr<const SignatureIndex> index;
};

class SignatureDatabase {
public:
    SignatureDatabase();
    ~SignatureDatabase();

    // Folder forms "<folder>/qz100031.qzi" and "<folder>/qz100031.qzr".
    int32_t loadFolder(const std::u16string &folder);
    int32_t loadFolder(const std::filesystem::path &folder);
    // Already loaded → ENGINE_OK without reading; non-zero load → ENGINE_E_LOAD.
    int32_t loadFiles(const std::filesystem::path *index, const std::filesystem::path *signatures);
    // The load itself, with the results of the loader's failure table.
    int32_t loadDatabase(const std::filesystem::path &index, const std::filesystem::path &signatures);
    // The same over file images held in memory (header included).
    int32_t loadImages(const uint8_t *index, std::size_t indexSize,
                       const uint8_t *signatures, std::size_t signaturesSize);
    // record: 56 bytes of an unscrambled signature record; name: 64 bytes.
    int32_t addEntry(const uint8_t *record, const char *name, uint32_t group);
    int32_t unload();
    // Builds the anchor index of every group (after loading; entries added
    // with addEntry are matched without one until this runs again).
    void buildIndexes();
    bool isLoaded() const { return loaded_ != 0; }
    uint32_t entryCounter() const { return entryCounter_; }

    const SignatureList &group(SignatureGroup g) const { return groups_[static_cast<std::size_t>(g)]; }
    const SignatureList &group(std::size_t g) const { return groups_[g]; }

    int32_t optionWord = 0;  // last value given to qz110122_0013; read by nothing

private:
    std::array<SignatureList, limits::kSignatureGroups> groups_{};
    uint8_t loaded_ = 0;
    uint32_t entryCounter_ = 0;
};

// Composes "Category." + "Platform." + name text from a deciphered index
// record (32 bytes) into 64 zero-filled bytes.
void composeVirusName(const uint8_t *indexRecord, char out[64]);

// One row of CategoryPrefixes or PlatformPrefixes.
struct NamePrefix {
    uint8_t code;
    std::string_view text;  // "Virus.", "MSWord.", ...; empty for code 0 and the end marker
};
inline constexpr uint8_t kPrefixEndMarker = 255;
// The rows in table order, the end marker (255) last.
std::span<const NamePrefix> categoryPrefixes();
std::span<const NamePrefix> platformPrefixes();
// Text of the first row whose code matches, searched from the top; empty
// for a code without a row and for the end marker.
std::string_view prefixText(std::span<const NamePrefix> table, uint8_t code);

}  // namespace varnoq
