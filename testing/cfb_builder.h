// Writes version-3 compound files (MS-CFB: 512-byte sectors, 64-byte mini
// sectors, cutoff 4096), or version 4 ones (4,096-byte sectors) on request,
// from C++ calls, and damages them on request. Every
// compound-file fixture of the tests is made here; none is checked in.
//
//   CfbBuilder b;
//   auto macros = b.addStorage(b.root(), u"Macros");
//   b.addStream(macros, u"Module1", bytes);
//   std::vector<uint8_t> file = b.build();
//
// By default entries take directory slots in the order they were added (the
// root is slot 0), each storage's children form a red-black-valid sibling
// tree in MS-CFB order (name length, then upper-cased UTF-16 units), streams
// below 4096 bytes live in the mini stream, and all chains are contiguous.
// The option structs below choose other placements and add damage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnoq::test {

// Special sector numbers and ids (MS-CFB 2.1), as cfb::kEndOfChain etc.
namespace cfb {
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
}  // namespace cfb

// Header field offsets (MS-CFB 2.2), for CfbBuilder::setHeader16/32.
namespace cfbh {
inline constexpr uint32_t kMinorVersion = 0x18;
inline constexpr uint32_t kMajorVersion = 0x1A;
inline constexpr uint32_t kSectorShift = 0x1E;
inline constexpr uint32_t kMiniSectorShift = 0x20;
inline constexpr uint32_t kFatSectorCount = 0x2C;
inline constexpr uint32_t kFirstDirectorySector = 0x30;
inline constexpr uint32_t kMiniStreamCutoff = 0x38;
inline constexpr uint32_t kFirstMiniFatSector = 0x3C;
inline constexpr uint32_t kMiniFatSectorCount = 0x40;
inline constexpr uint32_t kFirstDifatSector = 0x44;
inline constexpr uint32_t kDifatSectorCount = 0x48;
inline constexpr uint32_t kDifat = 0x4C;  // 109 x 32-bit
}  // namespace cfbh

// File offset of regular sector n (512 + n * 512).
inline uint64_t cfbSectorOffset(uint32_t n) { return 512u + static_cast<uint64_t>(n) * 512u; }

// How the sectors of one chain are chosen.
enum class Placement {
    Contiguous,  // consecutive numbers, linked in ascending order
    Reversed,    // consecutive numbers, linked in descending order
    Gapped,      // one free sector between consecutive sectors of the chain
    Explicit,    // exactly ChainOptions::sectors, in that chain order
};

struct ChainOptions {
    Placement placement = Placement::Contiguous;
    // Placement::Explicit: sector numbers (mini sector numbers for a mini
    // stream) in chain order. Must not collide with each other; the builder
    // allocates everything else around them.
    std::vector<uint32_t> sectors;
    // Sectors added to the chain beyond what the data needs (filled with
    // extraFill), e.g. a chain longer than the stream's size.
    uint32_t extraSectors = 0;
    uint8_t extraFill = 0;
    // Damage: the last sector links back to the chain's loopTo-th sector
    // (0 = the first) instead of ending.
    std::optional<uint32_t> loopTo;
    // Damage: the raw FAT/MiniFAT value written as the last link (a sector
    // far away, a free marker, ...). Wins over loopTo.
    std::optional<uint32_t> endLink;
    // Damage: the chain ends after this many sectors; the sectors after it
    // keep their data but are marked free.
    std::optional<uint32_t> cutAfter;
};

enum class StreamStorage { Auto, Regular, Mini };

struct StreamOptions {
    // Auto: mini stream below 4096 bytes, regular sectors from 4096 on.
    // Regular/Mini force one (the size field still says what the reader
    // will choose: forcing makes a damaged file).
    StreamStorage storage = StreamStorage::Auto;
    ChainOptions chain;
};

// Shorthands (aggregate initialisers with omitted fields warn under -Wextra).
inline StreamOptions placed(Placement p) {
    StreamOptions o;
    o.chain.placement = p;
    return o;
}
// The stream's chain uses exactly these sector (or mini sector) numbers.
inline StreamOptions placedAt(std::vector<uint32_t> sectors) {
    StreamOptions o;
    o.chain.placement = Placement::Explicit;
    o.chain.sectors = std::move(sectors);
    return o;
}
inline StreamOptions storedIn(StreamStorage where) {
    StreamOptions o;
    o.storage = where;
    return o;
}
inline StreamOptions looping(uint32_t loopTo, Placement p = Placement::Contiguous) {
    StreamOptions o;
    o.chain.placement = p;
    o.chain.loopTo = loopTo;
    return o;
}

// Raw overrides of one directory entry's fields (MS-CFB 2.6.1), applied
// after the layout is computed.
struct EntryOverrides {
    std::optional<uint16_t> nameLength;   // 0x40
    std::optional<uint8_t> type;          // 0x42
    std::optional<uint8_t> colour;        // 0x43: 0 red, 1 black
    std::optional<uint32_t> left;         // 0x44: raw directory ids
    std::optional<uint32_t> right;        // 0x48
    std::optional<uint32_t> child;        // 0x4C
    std::optional<uint32_t> start;        // 0x74
    std::optional<uint32_t> size;         // 0x78 (low 32 bits)
    std::optional<uint32_t> sizeHigh;     // 0x7C
};

struct LayoutOptions {
    ChainOptions directory;    // the directory chain
    ChainOptions miniFat;      // the MiniFAT chain
    ChainOptions miniStream;   // the root's mini stream container
    // Order of the FAT sectors (Explicit: their numbers, in FAT order).
    ChainOptions fat;
    bool fatFirst = true;             // FAT (and DIFAT) sectors before everything else, or after
    uint32_t extraFatSectors = 0;     // FAT sectors beyond those needed (covering free space)
    // DIFAT sectors even when the header's 109 slots suffice (their entries
    // are free; readers that check the count against the FAT size object).
    uint32_t minDifatSectors = 0;
    uint32_t extraDirectorySectors = 0;  // empty directory sectors at the end of the directory
    // MS-CFB version 4: 4,096-byte sectors (sector shift 12, the header's
    // sector padded to 4,096 bytes). Sector numbers in CfbLayout are then
    // of 4,096-byte sectors; cfbSectorOffset is for version 3 only.
    bool version4 = false;
};

// Where build() put things (all numbers are sector numbers; for mini
// streams, mini sector numbers).
struct CfbLayout {
    std::vector<uint32_t> fatSectors;        // in FAT order
    std::vector<uint32_t> difatSectors;      // in chain order
    std::vector<uint32_t> directorySectors;  // in chain order
    std::vector<uint32_t> miniFatSectors;
    std::vector<uint32_t> miniStreamSectors;
    std::vector<std::vector<uint32_t>> entrySectors;  // by entry id, chain order
    std::vector<bool> entryInMini;                    // by entry id
    std::vector<int32_t> directoryIndex;              // by entry id
    uint32_t sectorCount = 0;                         // regular sectors after the header
    uint32_t miniSectorCount = 0;
};

class CfbBuilder {
public:
    using EntryId = int32_t;

    CfbBuilder();

    EntryId root() const { return 0; }
    EntryId addStorage(EntryId parent, std::u16string name);
    EntryId addStream(EntryId parent, std::u16string name, std::vector<uint8_t> bytes,
                      StreamOptions options = {});
    // A stream of n bytes, byte i = (i * 7 + seed) & 0xFF: distinct contents
    // without spelling them out.
    EntryId addPatternStream(EntryId parent, std::u16string name, uint32_t n, uint8_t seed = 0,
                             StreamOptions options = {});

    // Directory slots in this order of entry ids (a permutation of all ids;
    // the root normally first). Without it, slots follow the order of adding.
    void setDirectoryOrder(std::vector<EntryId> order);
    // Raw field overrides of one entry, e.g. explicit tree links
    // (overrides(a).left = directoryIndex-of-b), a loop in the tree, a link
    // far away, a wrong size or start sector.
    EntryOverrides &overrides(EntryId id);
    LayoutOptions &layout() { return layout_; }

    // Header fields written over the computed ones (MS-CFB 2.2 offsets).
    void setHeader16(uint32_t offset, uint16_t value);
    void setHeader32(uint32_t offset, uint32_t value);
    // Raw bytes written over the built file at a file offset (the file grows
    // if the patch reaches past its end).
    void patch(uint64_t offset, std::vector<uint8_t> bytes);
    void patch32(uint64_t offset, uint32_t value);
    // The built file is cut to this many bytes.
    void truncateTo(uint64_t size) { truncate_ = size; }

    std::vector<uint8_t> build();
    // Valid after build().
    const CfbLayout &built() const { return built_; }
    int32_t directoryIndex(EntryId id) const;

    // The name, parent and bytes of an entry as added.
    const std::u16string &name(EntryId id) const { return entries_.at(static_cast<size_t>(id)).name; }
    const std::vector<uint8_t> &bytes(EntryId id) const { return entries_.at(static_cast<size_t>(id)).bytes; }
    size_t entryCount() const { return entries_.size(); }

    // MS-CFB 2.6.4 order of sibling names: shorter first, then by
    // upper-cased UTF-16 units. Negative, 0, positive.
    static int compareNames(const std::u16string &a, const std::u16string &b);

private:
    struct Entry {
        std::u16string name;
        uint8_t type = 0;  // 1 storage, 2 stream, 5 root
        EntryId parent = -1;
        std::vector<EntryId> children;
        std::vector<uint8_t> bytes;
        StreamOptions options;
        EntryOverrides overrides;
    };
    std::vector<Entry> entries_;
    std::vector<EntryId> order_;
    LayoutOptions layout_;
    std::vector<std::pair<uint32_t, uint16_t>> header16_;
    std::vector<std::pair<uint32_t, uint32_t>> header32_;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches_;
    std::optional<uint64_t> truncate_;
    CfbLayout built_;
};

// Writes bytes to path (creating or truncating it); throws on failure.
void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> readFile(const std::filesystem::path &path);

// A fresh private folder under TEST_TMPDIR, TMPDIR or the system's
// temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace varnoq::test
