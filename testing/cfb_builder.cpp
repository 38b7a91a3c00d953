/*
 * Turns entries recorded by calls into the bytes of a compound file, and offers file and
 * scratch-folder helpers for tests. The add calls, overrides and patches only store what is
 * wanted; build() does the work in one pass from top to bottom. It forms the sibling trees, places
 * mini sectors, then regular sectors, writes header, tables, data and directory, and finally lays
 * raw edits over the result. Two SectorMap objects, one for mini and one for regular sectors,
 * carry the numbering: explicit numbers are reserved first, then the other chains are allocated
 * around them, then links are written.
 */
#include "testing/cfb_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace varnoq::test {

namespace {

using namespace cfb;

constexpr uint32_t kMini = 64;
constexpr uint32_t kCutoff = 4096;
// FAT sector numbers that fit in the header itself; from the 110th on they go into DIFAT sectors.
constexpr uint32_t kHeaderDifatSlots = 109;

// Rounds up: ceilDiv(65, 64) is 2 and ceilDiv(0, 64) is 0, so empty data needs no sector. b must
// not be zero.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Writes the low byte first, as the format is little-endian. The at() calls make an offset outside
// the file throw std::out_of_range.
void put16(std::vector<uint8_t> &f, uint64_t off, uint16_t v) {
    f.at(off) = static_cast<uint8_t>(v);
    f.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &f, uint64_t off, uint32_t v) {
    for (uint64_t i = 0; i < 4; ++i) f.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Upper-cases one UTF-16 unit for the ranges below and returns other units unchanged, so those
// compare by raw value. 0xF7 is the division sign and has no capital; 0xFF has its capital outside
// Latin-1, at 0x178. Final sigma (0x3C2) shares the capital of the ordinary sigma, since
// subtracting 0x20 would give the unassigned 0x3A2.
char16_t upperUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// One allocation table under construction: a value per sector, and which
// sector numbers are taken (by data, tables or gaps).
class SectorMap {
public:
    // Claims a number chosen by the caller. The table value stays kFreeSect until set() changes
    // it.
    void reserve(uint32_t n) {
        grow(n);
        if (used_[n]) throw std::invalid_argument("CfbBuilder: sector " + std::to_string(n) + " placed twice");
        used_[n] = 1;
    }
    // Hands out the lowest number at or above bump_ that nobody has claimed. With 0 and 2
    // reserved, successive calls give 1, 3, 4. bump_ moves only forward, so reservations have to
    // come before the first take().
    uint32_t take() {
        while (bump_ < used_.size() && used_[bump_]) ++bump_;
        grow(bump_);
        used_[bump_] = 1;
        return bump_++;
    }
    void set(uint32_t n, uint32_t v) { grow(n); table_[n] = v; }
    // The highest number touched plus one, gaps included: reserving only sector 100 makes this
    // 101. The tables must cover that whole range.
    uint32_t size() const { return static_cast<uint32_t>(used_.size()); }
    const std::vector<uint32_t> &table() const { return table_; }

private:
    // Keeps both vectors the same length; numbers that appear on the way start out unclaimed and
    // free.
    void grow(uint32_t n) {
        if (n >= used_.size()) {
            used_.resize(n + 1, 0);
            table_.resize(n + 1, kFreeSect);
        }
    }
    std::vector<uint8_t> used_;
    std::vector<uint32_t> table_;
    uint32_t bump_ = 0;
};

// Returns the sectors of one chain in chain order, without linking them; link() does that later
// from the same list.
std::vector<uint32_t> allocate(SectorMap &map, uint32_t count, const ChainOptions &o) {
    std::vector<uint32_t> s;
    switch (o.placement) {
    case Placement::Explicit:
        // count includes extraSectors, so an explicit list has to name those sectors as well.
        if (o.sectors.size() != count)
            throw std::invalid_argument("CfbBuilder: explicit placement names " + std::to_string(o.sectors.size()) +
                                        " sectors, chain needs " + std::to_string(count));
        return o.sectors;  // reserved beforehand
    case Placement::Contiguous:
    case Placement::Reversed:
        for (uint32_t i = 0; i < count; ++i) s.push_back(map.take());
        // Taking 5, 6, 7 gives the chain 7, 6, 5, so the data starts in the highest sector.
        if (o.placement == Placement::Reversed) std::reverse(s.begin(), s.end());
        return s;
    case Placement::Gapped:
        for (uint32_t i = 0; i < count; ++i) {
            s.push_back(map.take());
            // Claiming the gap keeps later chains out of it. Three sectors from 0 become 0, 2, 4;
            // no gap follows the last one.
            if (i + 1 < count) map.take();  // the gap stays free in the table
        }
        return s;
    }
    return s;
}

// Has to run for every explicit chain of a map before anything is taken from it. Otherwise take()
// could hand out a number that an explicit chain names later, and reserve() would throw.
void reserveExplicit(SectorMap &map, const ChainOptions &o) {
    if (o.placement == Placement::Explicit)
        for (uint32_t n : o.sectors) map.reserve(n);
}

// Writes the chain into the table and applies its damage options, cut first and last link second.
// For sectors 4, 5, 6 with cutAfter 2, sector 6 is marked free, 4 points to 5, and 5 gets the
// final link. A cutAfter at or beyond the chain's length changes nothing.
void link(SectorMap &map, const std::vector<uint32_t> &s, const ChainOptions &o) {
    if (s.empty()) return;
    size_t n = s.size();
    if (o.cutAfter && *o.cutAfter < n) {
        for (size_t i = *o.cutAfter; i < n; ++i) map.set(s[i], kFreeSect);
        n = *o.cutAfter;
        // Cut to nothing, the chain has no last sector to carry an end mark, a loop or an endLink.
        if (n == 0) return;
    }
    for (size_t i = 0; i + 1 < n; ++i) map.set(s[i], s[i + 1]);
    uint32_t last = kEndOfChain;
    if (o.endLink) last = *o.endLink;
    else if (o.loopTo) last = s.at(*o.loopTo);
    map.set(s[n - 1], last);
}

// Links hold directory slots, not entry ids; the two differ once setDirectoryOrder is used.
struct TreeLinks {
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    uint8_t colour = 1;
};

}  // namespace

// Length decides before content, so "Z" sorts ahead of "aa". Units are compared one at a time,
// surrogates included.
int CfbBuilder::compareNames(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = upperUnit(a[i]), y = upperUnit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The root has to be the first entry, because root() returns id 0 and build() treats ids as
// indexes into entries_.
CfbBuilder::CfbBuilder() {
    Entry r;
    r.name = u"Root Entry";
    r.type = 5;
    entries_.push_back(std::move(r));
}

CfbBuilder::EntryId CfbBuilder::addStorage(EntryId parent, std::u16string name) {
    Entry e;
    e.name = std::move(name);
    e.type = 1;
    e.parent = parent;
    entries_.push_back(std::move(e));
    // The id is the entry's index. Nothing removes entries, so ids stay valid for the builder's
    // lifetime.
    EntryId id = static_cast<EntryId>(entries_.size() - 1);
    entries_.at(static_cast<size_t>(parent)).children.push_back(id);
    return id;
}

CfbBuilder::EntryId CfbBuilder::addStream(EntryId parent, std::u16string name, std::vector<uint8_t> bytes,
                                          StreamOptions options) {
    Entry e;
    e.name = std::move(name);
    e.type = 2;
    e.parent = parent;
    e.bytes = std::move(bytes);
    e.options = std::move(options);
    entries_.push_back(std::move(e));
    EntryId id = static_cast<EntryId>(entries_.size() - 1);
    entries_.at(static_cast<size_t>(parent)).children.push_back(id);
    return id;
}

CfbBuilder::EntryId CfbBuilder::addPatternStream(EntryId parent, std::u16string name, uint32_t n, uint8_t seed,
                                                 StreamOptions options) {
    std::vector<uint8_t> bytes(n);
    // With seed 3 the bytes run 3, 10, 17 and so on. The pattern repeats every 256 bytes, because
    // 7 and 256 share no factor.
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7u + seed) & 0xFFu);
    return addStream(parent, std::move(name), std::move(bytes), std::move(options));
}

void CfbBuilder::setDirectoryOrder(std::vector<EntryId> order) { order_ = std::move(order); }

// The reference points into entries_, which may move when another entry is added; fetch it again
// after further add calls.
EntryOverrides &CfbBuilder::overrides(EntryId id) { return entries_.at(static_cast<size_t>(id)).overrides; }

void CfbBuilder::setHeader16(uint32_t offset, uint16_t value) { header16_.emplace_back(offset, value); }
void CfbBuilder::setHeader32(uint32_t offset, uint32_t value) { header32_.emplace_back(offset, value); }
void CfbBuilder::patch(uint64_t offset, std::vector<uint8_t> bytes) { patches_.emplace_back(offset, std::move(bytes)); }
void CfbBuilder::patch32(uint64_t offset, uint32_t value) {
    std::vector<uint8_t> b(4);
    for (uint32_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    patch(offset, std::move(b));
}

// Maps an entry id to its slot by searching the order: with order {0, 2, 1}, entry 2 sits in slot
// 1. It reads only order_, so it also works before build().
int32_t CfbBuilder::directoryIndex(EntryId id) const {
    if (order_.empty()) return id;
    for (size_t i = 0; i < order_.size(); ++i)
        if (order_[i] == id) return static_cast<int32_t>(i);
    throw std::invalid_argument("CfbBuilder: entry missing from the directory order");
}

// Reads the recorded entries and options without changing them, and starts built_ afresh, so it
// can be called again after further edits.
std::vector<uint8_t> CfbBuilder::build() {
    // Version 4 (MS-CFB 2.2): 4,096-byte sectors, the header's sector too.
    const uint32_t sectorBytes = layout_.version4 ? 4096 : 512;
    // A directory entry takes 128 bytes and a table entry 4, giving 4 and 128 per sector in
    // version 3, 32 and 1024 in version 4.
    const uint32_t entriesPerSector = sectorBytes / 128;
    const uint32_t idsPerSector = sectorBytes / 4;
    const size_t count = entries_.size();
    built_ = CfbLayout{};
    built_.entrySectors.assign(count, {});
    built_.entryInMini.assign(count, false);
    built_.directoryIndex.assign(count, -1);
    for (size_t i = 0; i < count; ++i) built_.directoryIndex[i] = directoryIndex(static_cast<EntryId>(i));
    // The loop above has already thrown if an id is missing. With every id present, an equal
    // length leaves no room for duplicates or unknown ids, so the order is a true permutation.
    if (!order_.empty() && order_.size() != count)
        throw std::invalid_argument("CfbBuilder: the directory order must list every entry once");

    // Sibling trees in MS-CFB order (2.6.4): a balanced tree from the sorted
    // names, every node black except those on the deepest level, which makes
    // all root-to-leaf paths carry the same number of black nodes.
    std::vector<TreeLinks> links(count);
    for (size_t p = 0; p < count; ++p) {
        // A copy is sorted, which leaves the recorded children in the order they were added.
        std::vector<EntryId> kids = entries_[p].children;
        if (kids.empty()) continue;
        // Being stable, the sort keeps siblings whose names compare equal in the order they were
        // added.
        std::stable_sort(kids.begin(), kids.end(), [&](EntryId a, EntryId b) {
            return compareNames(entries_[static_cast<size_t>(a)].name, entries_[static_cast<size_t>(b)].name) < 0;
        });
        std::vector<int> depth(count, 0);
        int maxDepth = 0;
        struct Span { size_t lo, hi; int depth; };
        auto slotOf = [&](EntryId e) { return static_cast<uint32_t>(built_.directoryIndex[static_cast<size_t>(e)]); };
        // Iterative middle split; returns the root of [lo, hi).
        std::vector<std::pair<Span, std::pair<EntryId, int>>> work;  // span, (parent, 0 left / 1 right / 2 storage)
        work.push_back({Span{0, kids.size(), 0}, {static_cast<EntryId>(p), 2}});
        // Each span's middle entry becomes a node, and the two halves are queued as its subtrees.
        // Sorted children A, B, C give mid 1: B becomes the storage's child, A its left and C its
        // right link. A and C, on depth 1, turn red and B stays black.
        while (!work.empty()) {
            // Binds to a copy, which has to outlive the pop_back and the pushes below.
            auto [span, where] = work.back();
            work.pop_back();
            // An empty span leaves the parent's link at kNoStream.
            if (span.lo >= span.hi) continue;
            size_t mid = span.lo + (span.hi - span.lo) / 2;
            EntryId node = kids[mid];
            depth[static_cast<size_t>(node)] = span.depth;
            maxDepth = std::max(maxDepth, span.depth);
            TreeLinks &parentLinks = links[static_cast<size_t>(where.first)];
            if (where.second == 0) parentLinks.left = slotOf(node);
            else if (where.second == 1) parentLinks.right = slotOf(node);
            else parentLinks.child = slotOf(node);
            work.push_back({Span{span.lo, mid, span.depth + 1}, {node, 0}});
            work.push_back({Span{mid + 1, span.hi, span.depth + 1}, {node, 1}});
        }
        // The maxDepth test keeps an only child black, although it is on the deepest level.
        for (EntryId k : kids)
            links[static_cast<size_t>(k)].colour = (maxDepth > 0 && depth[static_cast<size_t>(k)] == maxDepth) ? 0 : 1;
    }
    links[0].colour = 1;

    // Mini stream: which streams live there, and their mini sectors.
    auto inMini = [&](const Entry &e) {
        if (e.type != 2) return false;
        if (e.options.storage == StreamStorage::Mini) return true;
        if (e.options.storage == StreamStorage::Regular) return false;
        // 4095 bytes go to the mini stream, 4096 to regular sectors. An empty stream counts as
        // mini and takes no sector unless extraSectors asks for some.
        return e.bytes.size() < kCutoff;
    };
    SectorMap mini;
    for (const Entry &e : entries_)
        if (inMini(e)) reserveExplicit(mini, e.options.chain);
    for (size_t i = 0; i < count; ++i) {
        const Entry &e = entries_[i];
        if (!inMini(e)) continue;
        built_.entryInMini[i] = true;
        // 100 bytes need 2 mini sectors, plus any extra ones.
        uint32_t n = ceilDiv(e.bytes.size(), kMini) + e.options.chain.extraSectors;
        built_.entrySectors[i] = allocate(mini, n, e.options.chain);
        link(mini, built_.entrySectors[i], e.options.chain);
    }
    const uint32_t miniSectors = mini.size();
    built_.miniSectorCount = miniSectors;

    const uint32_t slots = std::max<uint32_t>(static_cast<uint32_t>(count), 1);
    // Five entries in version 3 need two directory sectors. Both extra settings add to the same
    // chain, and their slots stay empty.
    const uint32_t dirCount = ceilDiv(slots, entriesPerSector) + layout_.extraDirectorySectors + layout_.directory.extraSectors;
    // miniSectors counts gaps and reserved numbers too, so the MiniFAT and the container span
    // them. Without mini sectors, the MiniFAT can still get its extra sectors, while the container
    // gets none, whatever its extraSectors says.
    const uint32_t miniFatCount = miniSectors == 0 ? layout_.miniFat.extraSectors
                                                   : ceilDiv(miniSectors, idsPerSector) + layout_.miniFat.extraSectors;
    const uint32_t miniStreamCount = miniSectors == 0 ? 0 : ceilDiv(uint64_t{miniSectors} * kMini, sectorBytes) + layout_.miniStream.extraSectors;

    // Regular sectors: grow the FAT until it covers every sector used.
    uint32_t fatCount = layout_.fat.placement == Placement::Explicit ? static_cast<uint32_t>(layout_.fat.sectors.size()) : 1;
    SectorMap map;
    std::vector<uint32_t> difat;
    // FAT sectors take numbers themselves, so their count depends on a layout that depends on
    // their count. Say a version 3 pass with one FAT sector ends at 300 sectors: 128 entries are
    // too few, fatCount becomes 3, and the next pass ends at 302, which 384 entries cover.
    // fatCount rises on each retry, as the size exceeded what the old count covered.
    for (;;) {
        // Each pass numbers everything anew, since more FAT sectors at the front shift whatever
        // follows.
        map = SectorMap{};
        const uint32_t totalFat = fatCount + (layout_.fat.placement == Placement::Explicit ? 0 : layout_.extraFatSectors);
        // A DIFAT sector gives its last slot to the link, leaving 127 in version 3: 110 to 236 FAT
        // sectors need one DIFAT sector, 237 need two.
        const uint32_t beyond = totalFat > kHeaderDifatSlots ? ceilDiv(totalFat - kHeaderDifatSlots, idsPerSector - 1) : 0;
        const uint32_t difatCount = std::max(beyond, layout_.minDifatSectors);
        reserveExplicit(map, layout_.fat);
        reserveExplicit(map, layout_.directory);
        reserveExplicit(map, layout_.miniFat);
        reserveExplicit(map, layout_.miniStream);
        for (size_t i = 0; i < count; ++i)
            if (entries_[i].type == 2 && !built_.entryInMini[i]) reserveExplicit(map, entries_[i].options.chain);
        auto tables = [&] {
            built_.fatSectors = allocate(map, totalFat, layout_.fat);
            // A retry would otherwise append to the previous pass's numbers; the other lists are
            // replaced by assignment.
            difat.clear();
            for (uint32_t i = 0; i < difatCount; ++i) difat.push_back(map.take());
        };
        // tables() runs once per pass, either here or after the streams. Run here with default
        // placement, it puts the first FAT sector at number 0.
        if (layout_.fatFirst) tables();
        built_.directorySectors = allocate(map, dirCount, layout_.directory);
        built_.miniFatSectors = allocate(map, miniFatCount, layout_.miniFat);
        built_.miniStreamSectors = allocate(map, miniStreamCount, layout_.miniStream);
        for (size_t i = 0; i < count; ++i) {
            const Entry &e = entries_[i];
            if (e.type != 2 || built_.entryInMini[i]) continue;
            uint32_t n = ceilDiv(e.bytes.size(), sectorBytes) + e.options.chain.extraSectors;
            built_.entrySectors[i] = allocate(map, n, e.options.chain);
        }
        if (!layout_.fatFirst) tables();
        if (uint64_t{totalFat} * idsPerSector >= map.size()) break;
        if (layout_.fat.placement == Placement::Explicit)
            throw std::invalid_argument("CfbBuilder: the explicit FAT sectors cannot cover the file");
        fatCount = ceilDiv(map.size(), idsPerSector);
    }
    built_.difatSectors = difat;
    // FAT and DIFAT sectors carry marker values instead of chain links; their order is kept in the
    // header and the DIFAT. Damage options set on layout_.fat therefore have no effect.
    for (uint32_t n : built_.fatSectors) map.set(n, kFatSect);
    for (uint32_t n : difat) map.set(n, kDifSect);
    // Linking waits for the final numbers. It sets only sectors already allocated, so the map
    // grows no further and the FAT still covers it.
    link(map, built_.directorySectors, layout_.directory);
    link(map, built_.miniFatSectors, layout_.miniFat);
    link(map, built_.miniStreamSectors, layout_.miniStream);
    for (size_t i = 0; i < count; ++i)
        if (entries_[i].type == 2 && !built_.entryInMini[i]) link(map, built_.entrySectors[i], entries_[i].options.chain);
    const uint32_t sectors = map.size();
    built_.sectorCount = sectors;

    // The header fills a whole sector, so sector 0 starts at 512, or at 4096 in version 4.
    auto sectorAt = [&](uint32_t n) { return sectorBytes + uint64_t{n} * sectorBytes; };
    // Starts zeroed, so gaps and the unused tail of the header need no writing.
    std::vector<uint8_t> file(sectorAt(sectors), 0);

    // Header (MS-CFB 2.2).
    static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(kSignature), std::end(kSignature), file.begin());
    put16(file, cfbh::kMinorVersion, 0x003E);
    put16(file, cfbh::kMajorVersion, layout_.version4 ? 4 : 3);
    // The byte order mark, stored as FE FF.
    put16(file, 0x1C, 0xFFFE);
    // Sizes are stored as powers of two: 1 << 9 is 512, 1 << 12 is 4096, and the mini shift of 6
    // gives 64.
    put16(file, cfbh::kSectorShift, layout_.version4 ? 12 : 9);
    put16(file, cfbh::kMiniSectorShift, 6);
    put32(file, cfbh::kFatSectorCount, static_cast<uint32_t>(built_.fatSectors.size()));
    put32(file, cfbh::kFirstDirectorySector, built_.directorySectors.empty() ? kEndOfChain : built_.directorySectors[0]);
    put32(file, cfbh::kMiniStreamCutoff, kCutoff);
    put32(file, cfbh::kFirstMiniFatSector, built_.miniFatSectors.empty() ? kEndOfChain : built_.miniFatSectors[0]);
    put32(file, cfbh::kMiniFatSectorCount, static_cast<uint32_t>(built_.miniFatSectors.size()));
    put32(file, cfbh::kFirstDifatSector, difat.empty() ? kEndOfChain : difat[0]);
    put32(file, cfbh::kDifatSectorCount, static_cast<uint32_t>(difat.size()));
    for (uint32_t i = 0; i < kHeaderDifatSlots; ++i)
        put32(file, cfbh::kDifat + 4 * i, i < built_.fatSectors.size() ? built_.fatSectors[i] : kFreeSect);

    // FAT sectors: the k-th holds entries k*128 .. k*128+127.
    const std::vector<uint32_t> &table = map.table();
    for (size_t k = 0; k < built_.fatSectors.size(); ++k)
        for (uint32_t i = 0; i < idsPerSector; ++i) {
            size_t n = k * idsPerSector + i;
            // The last FAT sector usually reaches past the final sector; those entries read as
            // free.
            put32(file, sectorAt(built_.fatSectors[k]) + 4 * i, n < table.size() ? table[n] : kFreeSect);
        }
    // DIFAT sectors (MS-CFB 2.5): 127 FAT sector numbers, then the link.
    for (size_t j = 0; j < difat.size(); ++j) {
        for (uint32_t i = 0; i < idsPerSector - 1; ++i) {
            // In version 3 the first DIFAT sector continues at FAT index 109, the second at 236.
            // Sectors present only because of minDifatSectors find no index in range and hold free
            // entries.
            size_t f = kHeaderDifatSlots + j * (idsPerSector - 1) + i;
            put32(file, sectorAt(difat[j]) + 4 * i, f < built_.fatSectors.size() ? built_.fatSectors[f] : kFreeSect);
        }
        put32(file, sectorAt(difat[j]) + 4 * (idsPerSector - 1), j + 1 < difat.size() ? difat[j + 1] : kEndOfChain);
    }
    // MiniFAT.
    const std::vector<uint32_t> &miniTable = mini.table();
    for (size_t k = 0; k < built_.miniFatSectors.size(); ++k)
        for (uint32_t i = 0; i < idsPerSector; ++i) {
            size_t n = k * idsPerSector + i;
            put32(file, sectorAt(built_.miniFatSectors[k]) + 4 * i, n < miniTable.size() ? miniTable[n] : kFreeSect);
        }

    // Stream data.
    for (size_t i = 0; i < count; ++i) {
        const Entry &e = entries_[i];
        if (e.type != 2) continue;
        // This is the full list from allocate(), not the links in the table, so cut, looped or
        // redirected chains still get all their bytes.
        const std::vector<uint32_t> &s = built_.entrySectors[i];
        const uint32_t unit = built_.entryInMini[i] ? kMini : sectorBytes;
        for (size_t k = 0; k < s.size(); ++k) {
            uint64_t at;
            if (built_.entryInMini[i]) {
                // Mini sector 10 in version 3: 8 fit in a sector, so it lies in the container's
                // second sector, 128 bytes in.
                uint32_t container = s[k] / (sectorBytes / kMini);
                if (container >= built_.miniStreamSectors.size()) continue;
                at = sectorAt(built_.miniStreamSectors[container]) + (s[k] % (sectorBytes / kMini)) * kMini;
            } else {
                at = sectorAt(s[k]);
            }
            const uint64_t from = k * uint64_t{unit};
            for (uint32_t b = 0; b < unit; ++b) {
                uint64_t src = from + b;
                // Past the data, the rest of the last needed sector is zero and only the extra
                // sectors get extraFill. For 100 bytes in mini sectors, bytes 100 to 127 are zero
                // and the fill starts at 128.
                file.at(at + b) = src < e.bytes.size() ? e.bytes[src] : (src >= ceilDiv(e.bytes.size(), unit) * uint64_t{unit} ? e.options.chain.extraFill : 0);
            }
        }
    }

    // Directory (MS-CFB 2.6): empty slots have no name and NOSTREAM links.
    const uint32_t dirSlots = static_cast<uint32_t>(built_.directorySectors.size()) * entriesPerSector;
    // Finds a slot's file offset through the directory's own sector list, as its sectors may be
    // scattered. Slot 5 in version 3 is in the second sector, 128 bytes in.
    auto entryAt = [&](uint32_t slot) -> std::optional<uint64_t> {
        uint32_t sec = slot / entriesPerSector;
        if (sec >= built_.directorySectors.size()) return std::nullopt;
        return sectorAt(built_.directorySectors[sec]) + (slot % entriesPerSector) * 128u;
    };
    for (uint32_t slot = 0; slot < dirSlots; ++slot) {
        uint64_t at = *entryAt(slot);
        // Zero would be a valid link, to slot 0, so the blank value has to be written out.
        put32(file, at + 0x44, kNoStream);
        put32(file, at + 0x48, kNoStream);
        put32(file, at + 0x4C, kNoStream);
    }
    for (size_t i = 0; i < count; ++i) {
        const Entry &e = entries_[i];
        auto where = entryAt(static_cast<uint32_t>(built_.directoryIndex[i]));
        if (!where) throw std::invalid_argument("CfbBuilder: entry slot outside the directory");
        const uint64_t at = *where;
        // The name field holds 32 units; longer names are cut.
        const size_t units = std::min<size_t>(e.name.size(), 32);
        for (size_t u = 0; u < units; ++u) put16(file, at + 2 * u, static_cast<uint16_t>(e.name[u]));
        // The length is in bytes and counts the terminating null: "Root Entry" gives 22. A name of
        // 32 units fills the field, leaves no room for the null and is capped at 64.
        const uint16_t nameLength = static_cast<uint16_t>(std::min<size_t>((units + 1) * 2, 64));
        // An override replaces just the stored field. Sectors, data and the other fields stay as
        // computed, which is how an entry can be made to contradict the file.
        put16(file, at + 0x40, e.overrides.nameLength.value_or(nameLength));
        file.at(at + 0x42) = e.overrides.type.value_or(e.type);
        file.at(at + 0x43) = e.overrides.colour.value_or(links[i].colour);
        put32(file, at + 0x44, e.overrides.left.value_or(links[i].left));
        put32(file, at + 0x48, e.overrides.right.value_or(links[i].right));
        put32(file, at + 0x4C, e.overrides.child.value_or(links[i].child));
        uint32_t start = 0, size = 0;
        // The root's start and size describe the mini stream container. The size counts whole mini
        // sectors, gaps included. Storages keep 0 for both.
        if (e.type == 5) {
            start = built_.miniStreamSectors.empty() ? kEndOfChain : built_.miniStreamSectors[0];
            size = miniSectors * kMini;
        } else if (e.type == 2) {
            start = built_.entrySectors[i].empty() ? kEndOfChain : built_.entrySectors[i][0];
            // The size of the data alone; extra sectors lengthen the chain but not this figure.
            size = static_cast<uint32_t>(e.bytes.size());
        }
        put32(file, at + 0x74, e.overrides.start.value_or(start));
        put32(file, at + 0x78, e.overrides.size.value_or(size));
        put32(file, at + 0x7C, e.overrides.sizeHigh.value_or(0));
    }

    // Raw edits come last so that nothing computed overwrites them. All 16-bit header values go in
    // before the 32-bit ones, then the patches, each group in call order; where edits overlap, the
    // later one wins.
    for (auto [off, v] : header16_) put16(file, off, v);
    for (auto [off, v] : header32_) put32(file, off, v);
    for (const auto &[off, bytes] : patches_) {
        // A patch starting beyond the end leaves zeros between the old end and its first byte.
        if (off + bytes.size() > file.size()) file.resize(off + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(off));
    }
    // Only ever shortens, and cuts bytes a patch has appended too. built_ keeps describing the
    // uncut layout.
    if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
    return file;
}

void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches writes that fail only then, as
    // well as a failed open.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Stream buffer iterators hand over raw bytes without skipping whitespace; an empty file gives
    // an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Where temporary folders go: TEST_TMPDIR or TMPDIR when set (as the test
// runner honours them), else the system's temporary folder.
std::filesystem::path temporaryBase() {
    for (const char *name : {"TEST_TMPDIR", "TMPDIR"}) {
        // A variable that is set but empty counts as unset.
        if (const char *value = std::getenv(name); value != nullptr && *value != 0) return value;
    }
    return std::filesystem::temp_directory_path();
}

}  // namespace

TempFolder::TempFolder() {
    std::filesystem::path base = temporaryBase();
    std::random_device rd;
    // Each attempt draws a new random name. If the base folder is missing or not writable, all
    // attempts fail and the constructor throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "varnoq-%08x", rd());
        std::filesystem::path candidate = base / name;
        std::error_code ec;
        // Returns false without an error when the folder already exists, so one made by someone
        // else is not taken over and later deleted.
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the program.
TempFolder::~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A test may leave read-only files behind (cleaning keeps a file's mode),
    // and Windows refuses to delete those: make them writable first. Links
    // are left as they are, never followed.
    fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, which controls the loop: trouble with one entry skips that entry and
        // the walk goes on.
        std::error_code entry;
        if (it->is_symlink(entry) || entry) continue;
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, entry);
    }
    // Runs even if the walk stopped early. It removes links themselves, not their targets.
    fs::remove_all(path_, ec);
}

}  // namespace varnoq::test
