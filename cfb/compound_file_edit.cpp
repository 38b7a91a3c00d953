// In-place editing of an opened compound file (MS-CFB): overwriting stream
// bytes along their existing chains and detaching directory entries by
// rewriting links. Nothing here allocates or frees sectors, changes a size
// or writes a table; and nothing writes at or past the end of the file, so
// cleaning never grows a file.
#include "cfb/compound_file_edit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <new>
#include <vector>

#include "base/byte_buffer.h"
#include "cfb/cfb_fields.h"

namespace varnoq {

namespace {

using namespace cfb;

constexpr uint32_t kSector = limits::kSectorSize;
constexpr uint32_t kMini = limits::kMiniSectorSize;
constexpr uint32_t kEntry = limits::kDirectoryEntrySize;
constexpr uint32_t kFailedSize = kSizeUnknown;


// A growable set of sector numbers: bit n % 8 of byte n / 8. Starts with
// 1024 bytes and grows to the smallest 1024 * 2^k that covers a number set.
class SectorBitmap {
public:
    bool init() {
        try {
            bits_.assign(kInitialBytes, 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
    bool test(int32_t n) const {
        const std::size_t byte = static_cast<uint32_t>(n) / 8u;
        return byte < bits_.size() && ((static_cast<uint32_t>(bits_[byte]) >> (static_cast<uint32_t>(n) % 8u)) & 1u) != 0;
    }
    bool set(int32_t n) {
        const std::size_t byte = static_cast<uint32_t>(n) / 8u;
        if (byte >= bits_.size()) {
            std::size_t grown = bits_.size();
            while (grown <= byte) grown *= 2;
            try {
                bits_.resize(grown, 0);
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        bits_[byte] = static_cast<uint8_t>(bits_[byte] | (1u << (static_cast<uint32_t>(n) % 8u)));
        return true;
    }

private:
    static constexpr std::size_t kInitialBytes = 1024;
    std::vector<uint8_t> bits_;
};

// One kind of chain (regular sectors or mini sectors) of one stream.
struct Chain {
    CompoundFile &file;
    bool mini;
    uint32_t unit() const { return mini ? kMini : kSector; }
    int32_t next(int32_t n) const { return mini ? file.nextMiniSector(n) : file.nextSector(n); }
    int64_t offset(int32_t n) const { return mini ? file.miniSectorOffset(n) : file.sectorOffset(n); }
};

// The end of the file. Since no edit writes past it, the file's end now is
// its end as it was opened; a failed size query allows no write.
uint32_t fileEnd(ByteSource &source) {
    const uint32_t end = source.size();
    return end == kFailedSize ? 0 : end;
}

// The directory bytes as entries with links. Every walk is bounded by the
// entry count and guarded against the loops and shared entries a damaged
// directory may hold.
class DirectoryImage {
public:
    DirectoryImage(std::vector<uint8_t> &bytes, int32_t count) : bytes_(bytes), count_(count) {}

    bool names(int64_t id) const { return id >= 0 && id < count_; }
    uint32_t link(int32_t e, std::size_t field) const { return le32(at(e) + field); }
    void setLink(int32_t e, std::size_t field, uint32_t id) {
        storeLe32(bytes_.data(), bytes_.size(), static_cast<std::size_t>(e) * kEntry + field, id);
    }

    // Entries reached from entry `from` over left, right and child links.
    std::vector<uint8_t> reachedFrom(int32_t from) const {
        std::vector<uint8_t> seen(static_cast<std::size_t>(count_), 0);
        std::vector<int32_t> work;
        if (names(from)) work.push_back(from);
        while (!work.empty()) {
            const int32_t e = work.back();
            work.pop_back();
            if (seen[static_cast<std::size_t>(e)]) continue;
            seen[static_cast<std::size_t>(e)] = 1;
            for (std::size_t f : kLinks) {
                const uint32_t v = link(e, f);
                if (names(v) && !seen[v]) work.push_back(static_cast<int32_t>(v));
            }
        }
        return seen;
    }

    // Makes p the `field` link of e unless e already hangs below p (that
    // link would close a loop).
    bool attach(int32_t e, std::size_t field, int32_t p) {
        if (p == e || reachedFrom(p)[static_cast<std::size_t>(e)]) return false;
        setLink(e, field, static_cast<uint32_t>(p));
        return true;
    }

    // Inserts p (with its whole subtree) into the sibling tree below e:
    // smaller names go left, others right, until an empty link takes it.
    // A link that names no entry counts as empty and is not followed.
    void insertUnder(int32_t p, int32_t e) {
        const std::vector<uint8_t> below = reachedFrom(p);
        if (below[static_cast<std::size_t>(e)]) return;  // e hangs below p: a loop
        int32_t current = e;
        for (int32_t steps = 0; steps < count_; ++steps) {
            const std::size_t field = edit::compareEntryNames(at(p), at(current)) < 0 ? kEntryLeft : kEntryRight;
            const uint32_t v = link(current, field);
            if (!names(v)) {
                setLink(current, field, static_cast<uint32_t>(p));
                return;
            }
            if (below[v]) return;  // p's subtree is already linked on this path
            current = static_cast<int32_t>(v);
        }
        // A path longer than the directory runs in a loop; p stays out.
    }

    // Cuts every remaining link to x from the entries the root reaches.
    void cutLinksTo(int32_t x) {
        const std::vector<uint8_t> reached = reachedFrom(0);
        for (int32_t e = 0; e < count_; ++e) {
            if (!reached[static_cast<std::size_t>(e)]) continue;
            for (std::size_t f : kLinks)
                if (link(e, f) == static_cast<uint32_t>(x)) setLink(e, f, kNoStream);
        }
    }

    static constexpr std::array<std::size_t, 3> kLinks = {kEntryLeft, kEntryRight, kEntryChild};

private:
    const uint8_t *at(int32_t e) const { return bytes_.data() + static_cast<std::size_t>(e) * kEntry; }
    std::vector<uint8_t> &bytes_;
    int32_t count_;
};

}  // namespace

namespace edit {

int compareEntryNames(const uint8_t *a, const uint8_t *b) {
    const uint16_t lengthA = le16(a + kEntryNameLength);
    const uint16_t lengthB = le16(b + kEntryNameLength);
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    const uint32_t units = std::min<uint32_t>(lengthA, 64) / 2;
    for (uint32_t i = 0; i < units; ++i) {
        const char16_t unitA = le16(a + 2 * i);
        if (unitA == 0) break;
        const char16_t upperA = foldNameUnit(unitA);
        const char16_t upperB = foldNameUnit(le16(b + 2 * i));
        if (upperA != upperB) return upperA < upperB ? -1 : 1;
    }
    return 0;
}

uint32_t writeAlongChain(CompoundFile &file, const DirectoryNode *node, const uint8_t *data, uint8_t fill,
                         uint32_t offset, uint32_t length) {
    if (node == nullptr || node->type != EntryType::Stream || length == 0) return 0;
    SectorBitmap visited;
    if (!visited.init()) return 0;
    const Chain chain{file, node->size < limits::kMiniStreamCutoff};
    const uint32_t unit = chain.unit();
    const int32_t limit = file.chainLimit();
    ByteSource &source = file.source();
    const uint32_t end = fileEnd(source);
    std::array<uint8_t, kSector> block;
    block.fill(fill);
    auto bytesAt = [&](uint32_t done) { return data != nullptr ? data + done : block.data(); };

    // To the unit that holds `offset`. A chain that ends, loops or leaves
    // the chain limit before getting there has no such unit; stopping there
    // also bounds the walk, whatever offset the document asks for.
    int32_t n = static_cast<int32_t>(node->start);
    const uint32_t steps = offset / unit;
    if (steps > 0) {
        SectorBitmap passed;
        if (!passed.init()) return 0;
        for (uint32_t k = 0; k < steps; ++k) {
            n = chain.next(n);
            if (n < 0 || n > limit || passed.test(n) || !passed.set(n)) return 0;
        }
    }

    const int64_t first = chain.offset(n);
    if (first < 0) return 0;
    const uint32_t within = offset % unit;
    uint32_t piece = std::min(length, unit - within);
    if (!file.putBytes(end, first + within, bytesAt(0), piece)) return 0;
    uint32_t done = piece;

    // The first unit is not entered: a chain that returns to it is caught
    // when a later unit comes up a second time.
    for (;;) {
        if (done == length) return done;
        n = chain.next(n);
        if (n < 0) return done;  // the chain ends: what fitted is written
        if (n > limit) return 0;
        if (visited.test(n) || !visited.set(n)) return 0;
        piece = std::min(length - done, unit);
        if (!file.putBytes(end, chain.offset(n), bytesAt(done), piece)) return 0;
        done += piece;
    }
}

}  // namespace edit

bool CompoundFile::reopenForWriting() {
    // Read leniently, write strictly: a file the reader had to read past
    // its damage is not edited, nor one of 4,096-byte sectors (the editor's
    // chain walks and blocks are those of 512-byte sectors).
    if (lenientReads_ != 0 || sectorSize_ != limits::kSectorSize) return false;
    if (editsInMemory_) return source_.inMemory() && source_.descriptor() < 0;
    const platform::NativePath target = path_;
    if (target.empty()) return false;  // a document from memory is never edited
    if (beforeReopen) beforeReopen();
    auto refuse = [this](std::string why) {
        if (editFailure_.empty()) editFailure_ = std::move(why);
        return false;
    };
    if (changedSinceExpected_) return refuse(kChangedDuringScan);
    // The path is opened again by name, so it must still name the file that
    // was read, unchanged: edits at positions taken from that file would
    // otherwise land in another one (a path swapped for a link, a file
    // renamed over it or rewritten in place since). Checked before the mode
    // is touched, which then happens only through this descriptor.
    const int check = platform::openReadOnly(target, followLinks_);
    platform::FileState seen;
    if (check < 0 || !platform::sameFile(check, source_.descriptor()) || !platform::fileState(check, seen) ||
        !openedKnown_ || !platform::sameState(seen, opened_)) {
        platform::close(check);
        return refuse(kChangedDuringScan);
    }
    platform::FileState base = seen;
    if (platform::isReadOnly(seen)) {
        if (!platform::setReadOnly(check, seen, false)) {
            const std::string why = platform::lastErrorText();
            platform::close(check);
            return refuse(why);
        }
        modeCleared_ = true;
        // The mode change moved the change time itself.
        if (!platform::fileState(check, base)) base = seen;
    }
    auto undo = [&](std::string why) {
        if (modeCleared_ && platform::restoreMode(check, opened_)) modeCleared_ = false;
        platform::close(check);
        return refuse(std::move(why));
    };
    source_.freezeReads();
    source_.close();
    const int fd = platform::openForCleaning(target, followLinks_);
    if (fd < 0) return undo(platform::lastErrorText());
    // Locked before it is checked: once the lock is held, a cooperating
    // writer cannot slip in between the check and the writes.
    const bool same = platform::sameFile(fd, check);
    const bool locked = same && platform::lockForCleaning(fd);
    platform::FileState now;
    if (!same || !locked || !platform::fileState(fd, now) || !platform::sameState(now, base)) {
        platform::close(fd);
        return undo(same && !locked ? std::string("locked by another program") : std::string(kChangedDuringScan));
    }
    source_.attachDescriptor(fd);
    platform::close(check);
    writing_ = true;
    return true;
}

bool CompoundFile::putBytes(uint32_t end, int64_t at, const uint8_t *bytes, uint32_t n) {
    if (!editFailure_.empty()) return false;
    if (at < 0 || static_cast<uint64_t>(at) + n > end) return false;
    if (staging_) {
        try {
            staged_.push_back(StagedWrite{at, n, stagedBytes_.size()});
            stagedBytes_.insert(stagedBytes_.end(), bytes, bytes + n);
        } catch (const std::bad_alloc &) {
            editFailure_ = "out of memory";
            return false;
        }
        return true;
    }
    if (source_.seek(at, SeekFrom::Start) != at) {
        editFailure_ = "cannot seek: " + platform::lastErrorText();
        return false;
    }
    uint32_t done = 0;
    while (done < n) {
        errno = 0;
        const int64_t r = source_.write(bytes + done, n - done);
        if (r <= 0) {
            editFailure_ = r < 0 ? platform::lastErrorText() : std::string("nothing could be written");
            return false;
        }
        done += static_cast<uint32_t>(r);
    }
    return true;
}

bool CompoundFile::commitEdits() {
    staging_ = false;
    if (!editFailure_.empty()) return false;
    struct Piece {
        int64_t at;
        const uint8_t *bytes;
        uint32_t length;
    };
    // Directory sectors in three groups, so that every prefix of the writes
    // (what a crash leaves) is either the document as it was or one whose
    // macros no reader reaches: first those that only relink siblings (the
    // project stays reachable), then those that cut the link to a detached
    // entry, last those that blank an entry's name.
    std::vector<Piece> links;
    std::vector<Piece> cuts;
    std::vector<Piece> blanks;
    std::vector<Piece> rest;  // stream bytes
    std::vector<std::pair<int64_t, int64_t>> directorySectors;
    const uint32_t end = fileEnd(source_);
    if (directoryStaged_) {
        uint32_t firstSector = 0;
        loadLe32(header_.data(), header_.size(), kHeaderFirstDirectorySector, firstSector);
        const uint32_t total = static_cast<uint32_t>(directory_.size());
        uint32_t done = 0;
        int32_t n = static_cast<int32_t>(firstSector);
        while (n >= 0 && done < total) {
            const uint32_t piece = std::min(total - done, kSector);
            const int64_t at = sectorOffset(n);
            if (at < 0 || static_cast<uint64_t>(at) + piece > end) break;  // as writeDirectory stops
            directorySectors.emplace_back(at, at + piece);
            const bool changed = directoryAtOpen_.size() != directory_.size() ||
                                 !std::equal(directory_.begin() + done, directory_.begin() + done + piece,
                                             directoryAtOpen_.begin() + done);
            if (changed) {
                auto holdsAny = [&](const std::vector<int32_t> &entries) {
                    return std::any_of(entries.begin(), entries.end(), [&](int32_t e) {
                        const uint64_t entryAt = static_cast<uint64_t>(e) * kEntry;
                        return entryAt >= done && entryAt < uint64_t{done} + piece;
                    });
                };
                std::vector<Piece> &group = holdsAny(cutEntries_) ? cuts : holdsAny(blankedEntries_) ? blanks : links;
                group.push_back(Piece{at, directory_.data() + done, piece});
            }
            done += piece;
            n = nextSector(n);
        }
    }
    for (const StagedWrite &w : staged_) {
        // A stream whose chain runs through the directory would have its
        // bytes and the directory's fight over the same sector.
        for (const auto &[from, to] : directorySectors)
            if (w.at < to && w.at + w.length > from) {
                editFailure_ = "a stream of the document overlaps its directory";
                return false;
            }
        rest.push_back(Piece{w.at, stagedBytes_.data() + w.data, w.length});
    }

    // Nothing is written unless every byte about to be overwritten is what
    // the scan read there.
    std::vector<Piece> order;
    order.insert(order.end(), links.begin(), links.end());
    order.insert(order.end(), cuts.begin(), cuts.end());
    order.insert(order.end(), blanks.begin(), blanks.end());
    order.insert(order.end(), rest.begin(), rest.end());
    // A document held in memory (an object embedded in a package) has no
    // other writer: only a file can change between the scan and its edit.
    const bool inMemory = editsInMemory_ && source_.descriptor() < 0;
    for (const Piece &p : order) {
        if (!inMemory && !source_.unchangedSinceRead(p.at, p.length)) {
            editFailure_ = kChangedDuringScan;
            return false;
        }
    }
    // A piece that changes nothing is not written: fewer writes, fewer
    // moments at which a crash can find the file between two states.
    std::array<uint8_t, kSector> current;
    for (const Piece &p : order) {
        const bool same = p.length <= current.size() && source_.seek(p.at, SeekFrom::Start) == p.at &&
                          source_.read(current.data(), p.length) == static_cast<int64_t>(p.length) &&
                          std::equal(p.bytes, p.bytes + p.length, current.begin());
        if (same) continue;
        if (!putBytes(end, p.at, p.bytes, p.length)) {
            if (editFailure_.empty()) editFailure_ = "a write fell outside the file";
            return false;
        }
    }
    if (!inMemory && !order.empty() && platform::flush(source_.descriptor()) != 0) {
        editFailure_ = "cannot flush: " + platform::lastErrorText();
        return false;
    }
    return true;
}

void CompoundFile::finishEditing() {
    if (!writing_) return;
    writing_ = false;
    const int fd = source_.descriptor();
    if (modeCleared_) {
        modeCleared_ = false;
        if (!platform::restoreMode(fd, opened_) && editFailure_.empty())
            editFailure_ = "cannot restore the file's mode: " + platform::lastErrorText();
    }
    leftKnown_ = platform::fileState(fd, left_);
}

std::optional<platform::FileState> CompoundFile::stateLeft() const {
    if (leftKnown_) return left_;
    if (openedKnown_) return opened_;
    return std::nullopt;
}

uint32_t CompoundFile::writeStream(const DirectoryNode *node, const uint8_t *data, uint32_t offset, uint32_t length) {
    if (data == nullptr) return 0;
    return edit::writeAlongChain(*this, node, data, 0, offset, length);
}

int32_t CompoundFile::fillStream(const DirectoryNode *node, uint8_t value) {
    if (node == nullptr) return 0;
    std::array<uint8_t, kSector> block;
    block.fill(value);
    const uint32_t blocks = node->size / kSector;
    const uint32_t tail = node->size % kSector;
    if (node->size < limits::kMiniStreamCutoff) {
        // At most eight blocks, each written along the mini chain from the
        // stream's start.
        for (uint32_t k = 0; k < blocks; ++k) writeStream(node, block.data(), k * kSector, kSector);
        if (tail != 0) writeStream(node, block.data(), blocks * kSector, tail);
        return 0;
    }
    if (node->type != EntryType::Stream) return 0;
    // Regular sectors: block k is exactly sector k of the chain, so one walk
    // along the chain writes what a walk from the start for every block
    // would, without the square of the chain's length in steps. Block k
    // exists when the sectors reached by steps 1..k are all there, within
    // the chain limit and without a repeat; a block whose sector lies past
    // the end of the file is skipped.
    SectorBitmap passed;
    if (!passed.init()) return 0;
    const uint32_t end = fileEnd(source_);
    const uint32_t total = blocks + (tail != 0 ? 1u : 0u);
    int32_t n = static_cast<int32_t>(node->start);
    for (uint32_t k = 0; k < total; ++k) {
        if (k > 0) {
            n = nextSector(n);
            if (n < 0 || n > chainLimit_ || passed.test(n) || !passed.set(n)) break;
        }
        if (!putBytes(end, sectorOffset(n), block.data(), k < blocks ? kSector : tail)) break;
    }
    return 0;
}

void CompoundFile::writeDirectory() {
    // Collected: commitEdits writes the sectors that differ from the
    // directory as read.
    if (staging_) {
        directoryStaged_ = true;
        return;
    }
    uint32_t first = 0;
    loadLe32(header_.data(), header_.size(), kHeaderFirstDirectorySector, first);
    const uint32_t end = fileEnd(source_);
    const uint32_t total = static_cast<uint32_t>(directory_.size());
    uint32_t done = 0;
    int32_t n = static_cast<int32_t>(first);
    // The same chain with the same FAT as the load, so exactly the sectors
    // that were loaded are rewritten, in chain order. A sector that cannot
    // be reached gets nothing: writing after a failed seek would land
    // wherever the descriptor happened to be.
    while (n >= 0 && done < total) {
        const uint32_t piece = std::min(total - done, kSector);
        if (!putBytes(end, sectorOffset(n), directory_.data() + done, piece)) return;
        done += piece;
        n = nextSector(n);
    }
}

int32_t CompoundFile::unlinkEntry(const DirectoryNode *node) {
    if (node == nullptr) return 0;
    const int32_t count =
        static_cast<int32_t>(std::min<int64_t>(int64_t{lastEntry_} + 1, static_cast<int64_t>(directory_.size() / kEntry)));
    const int32_t x = node->entryIndex;
    if (x < 0 || x > lastEntry_ || x >= count) return 0;
    DirectoryImage dir(directory_, count);
    const int32_t left = dir.names(node->leftId) && node->leftId != x ? node->leftId : -1;
    const int32_t right = dir.names(node->rightId) && node->rightId != x ? node->rightId : -1;

    // The first entry, in index order, of those the root reaches, that links
    // to x (left, then right, then child). Entries outside the tree (free
    // slots with stale links, entries detached before) and entries below x
    // (a loop back to x) are not x's parent: cutting their link would leave
    // x in place.
    const std::vector<uint8_t> reached = dir.reachedFrom(0);
    const std::vector<uint8_t> below = dir.reachedFrom(x);
    int32_t parent = -1;
    std::size_t field = 0;
    for (int32_t e = 0; e < count && parent < 0; ++e) {
        if (below[static_cast<std::size_t>(e)] || !reached[static_cast<std::size_t>(e)]) continue;
        for (std::size_t f : DirectoryImage::kLinks) {
            if (dir.link(e, f) == static_cast<uint32_t>(x)) {
                parent = e;
                field = f;
                break;
            }
        }
    }
    if (parent < 0) return 0;

    dir.setLink(parent, field, kNoStream);
    cutEntries_.push_back(parent);
    if (field != kEntryChild) {
        if (left >= 0) dir.insertUnder(left, parent);
        if (right >= 0) dir.insertUnder(right, parent);
    } else if (left >= 0 && dir.attach(parent, kEntryChild, left)) {
        if (right >= 0) dir.insertUnder(right, left);
    } else if (right >= 0) {
        dir.attach(parent, kEntryChild, right);
    }
    // A second link to x (a shared entry, or a loop through x's subtree
    // that the tree build cut) would keep it reachable.
    dir.cutLinksTo(x);
    writeDirectory();
    return 0;
}

uint32_t CompoundFile::fillStreamRange(const DirectoryNode *node, uint32_t offset, uint32_t length, uint8_t value) {
    return edit::writeAlongChain(*this, node, nullptr, value, offset, length);
}

bool CompoundFile::blankEntry(int32_t entry) {
    const std::size_t at = static_cast<std::size_t>(std::max(entry, 0)) * kEntry;
    if (entry < 0 || !fits(directory_.size(), at, kEntry)) return false;
    uint8_t *e = directory_.data() + at;
    const std::size_t nameBytes = std::min<std::size_t>(le16(e + kEntryNameLength), kEntryNameBytes);
    std::fill(e, e + nameBytes, uint8_t{0});
    storeLe16(e, kEntry, kEntryNameLength, 0);
    storeLe32(e, kEntry, kEntryStart, 0);
    blankedEntries_.push_back(entry);
    return true;
}

}  // namespace varnoq
