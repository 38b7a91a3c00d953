// The compound file reader (MS-CFB): open, header test, directory, node
// tree, name searches and stream reads. The sector layer is in
// allocation_tables.cpp; editing and macro removal are in their own files.
#include "cfb/compound_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/byte_buffer.h"
#include "cfb/cfb_fields.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

using namespace cfb;

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};


constexpr uint32_t kSector = limits::kSectorSize;  // the header's size
constexpr uint32_t kMini = limits::kMiniSectorSize;


}  // namespace

std::u16string_view DirectoryNode::nameView() const {
    std::size_t n = 0;
    while (n < name.size() && name[n] != 0) ++n;
    return std::u16string_view(name.data(), n);
}

DirectoryNode::~DirectoryNode() {
    // A tree of any depth goes without recursion: each node's subtrees are
    // moved onto the work-list before the node itself is freed.
    std::vector<std::unique_ptr<DirectoryNode>> work;
    auto take = [&work](DirectoryNode &n) {
        if (n.child) work.push_back(std::move(n.child));
        if (n.right) work.push_back(std::move(n.right));
        if (n.left) work.push_back(std::move(n.left));
    };
    take(*this);
    while (!work.empty()) {
        std::unique_ptr<DirectoryNode> n = std::move(work.back());
        work.pop_back();
        take(*n);
    }
}

std::string nodePath(const DirectoryNode *node) {
    std::vector<std::u16string_view> names;
    for (const DirectoryNode *n = node; n != nullptr && n->parent != nullptr; n = n->parent) names.push_back(n->nameView());
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += platform::toUtf8(*it);
    }
    return out;
}

CompoundFile::CompoundFile() = default;

CompoundFile::~CompoundFile() {
    finishEditing();
    miniFat_.clear();
    miniFat_.shrink_to_fit();
    extendedFat_.clear();
    extendedFat_.shrink_to_fit();
    root_.reset();
    source_.close();
    directory_.clear();
    directory_.shrink_to_fit();
    path_.clear();
}

int32_t CompoundFile::openPath(const platform::NativePath &path, bool followLinks) {
    path_ = path;
    followLinks_ = followLinks;
    // A path that cannot be opened gives -1, which leaves the source empty:
    // the header test then fails as for any file that is no compound file.
    // The open's own fstat gives the size and the state the cleaning
    // compares with before it writes; a later pass of a clean-and-rescan
    // loop must find the file as the pass before it left it.
    platform::FileState state;
    const int fd = platform::openReadOnly(path, followLinks, state);
    if (!source_.attachOpened(fd, state.size)) {
        if (fd >= 0) platform::close(fd);
        return ENGINE_E_OPEN;
    }
    openedKnown_ = fd >= 0;
    if (openedKnown_) opened_ = state;
    if (openedKnown_ && expectedState && !platform::sameState(opened_, *expectedState)) changedSinceExpected_ = true;
    if (rememberReadsForCleaning && fd >= 0) source_.rememberReads();
    if (!headerTest()) return ENGINE_E_NOT_COMPOUND;
    source_.cacheInMemory();
    return parse();
}

int32_t CompoundFile::openMemory(const uint8_t *bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) return ENGINE_E_ARGUMENT;
    source_.close();
    source_.attachCopy(bytes, count);
    if (!headerTest()) return ENGINE_E_NOT_COMPOUND;
    return parse();
}

bool CompoundFile::headerTest() {
    // Compared unsigned: a failed size query (kSizeUnknown) passes here and
    // fails at the read.
    testedSize_ = source_.size();
    headerReadFailed_ = false;
    if (testedSize_ < kSector) return false;
    source_.seek(0, SeekFrom::Start);
    const int64_t got = source_.read(header_.data(), kSector);
    headerReadFailed_ = got < 0;
    if (got != kSector) return false;
    return std::memcmp(header_.data(), kSignature, sizeof kSignature) == 0;
}

int32_t CompoundFile::parse() {
    const uint32_t size = source_.size();
    lenientReads_ = 0;
    uint16_t sectorShift = 0, miniShift = 0;
    uint32_t cutoff = 0, fatCount = 0;
    loadLe16(header_.data(), header_.size(), kHeaderSectorShift, sectorShift);
    loadLe16(header_.data(), header_.size(), kHeaderMiniSectorShift, miniShift);
    loadLe32(header_.data(), header_.size(), kHeaderMiniStreamCutoff, cutoff);
    loadLe32(header_.data(), header_.size(), kHeaderFatSectorCount, fatCount);
    uint16_t majorVersion = 0;
    loadLe16(header_.data(), header_.size(), kHeaderMajorVersion, majorVersion);
    // Version 4 (MS-CFB 2.2: sector shift 12 with major version 4) is read
    // too: Office opens it, and refusing it would let its macros through.
    const bool version4 = sectorShift == 12 && majorVersion == 4;
    if ((sectorShift != 9 && !version4) || miniShift != 6 || cutoff != limits::kMiniStreamCutoff)
        return ENGINE_E_NOT_COMPOUND;
    sectorSize_ = version4 ? limits::kMaxSectorSize : limits::kSectorSize;
    fatSectorCount_ = static_cast<int32_t>(fatCount);
    loadFat();
    if (!loadExtendedFat() || !loadMiniFat()) return ENGINE_E_FAILED;
    chainLimit_ = static_cast<int32_t>((size - kSector) / 64u);
    if (!loadDirectory()) return ENGINE_E_NOT_COMPOUND;

    root_.reset(new (std::nothrow) DirectoryNode());
    if (!root_) return ENGINE_E_FAILED;
    buildTree();
    // Cleaning writes back only the directory sectors it changed.
    if (rememberReadsForCleaning) directoryAtOpen_ = directory_;
    return ENGINE_OK;
}

bool CompoundFile::loadDirectory() {
    uint32_t first = 0;
    loadLe32(header_.data(), header_.size(), kHeaderFirstDirectorySector, first);
    // Only sectors before chainLimit_ are marked.
    std::vector<bool> visited(std::min<std::size_t>(static_cast<std::size_t>(std::max(chainLimit_, 0)),
                                                    limits::kSectorVisitLimit),
                              false);
    ByteBuffer bytes;
    uint8_t sector[limits::kMaxSectorSize];
    int32_t n = static_cast<int32_t>(first);
    for (uint32_t step = 0; step < limits::kMaxDirectorySectors; ++step) {
        // A chain that ends early or leaves the file is cut here.
        if (n < 0 || n >= chainLimit_) break;
        if (static_cast<uint32_t>(n) >= limits::kSectorVisitLimit)
            throw std::out_of_range("directory sector beyond the visited set");
        // A chain that runs back into itself ends there, as olefile ends it.
        if (visited[static_cast<std::size_t>(n)]) {
            lenientReads_ |= LENIENT_DIRECTORY_LOOP;
            break;
        }
        visited[static_cast<std::size_t>(n)] = true;
        if (!readSector(sector, n)) return false;
        if (bytes.append(sector, sectorSize_) != sectorSize_) return false;
        n = nextSector(n);
    }
    if (bytes.length() == 0) return false;
    directory_.assign(bytes.data(), bytes.data() + bytes.length());
    lastEntry_ = static_cast<int32_t>(bytes.length() / limits::kDirectoryEntrySize) - 1;
    uint32_t start = 0;
    loadLe32(directory_.data(), directory_.size(), kEntryStart, start);
    miniStreamStart_ = static_cast<int32_t>(start);
    forgetChainWalks();
    return true;
}

void CompoundFile::fillNode(DirectoryNode &node, int32_t entry, DirectoryNode *parent) const {
    const uint8_t *base = directory_.data();
    const std::size_t length = directory_.size();
    const std::size_t at = static_cast<std::size_t>(entry) * limits::kDirectoryEntrySize;
    node.name.fill(0);
    node.nameLength = 0;
    uint16_t nameLength = 0;
    loadLe16(base, length, at + kEntryNameLength, nameLength);
    // min(name length, 64) bytes of the name, as a byte copy into the
    // units would place them (an odd count fills a low byte only).
    const std::size_t bytes = std::min<std::size_t>(nameLength, kEntryNameBytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        const char16_t b = base[at + kEntryName + i];
        node.name[i / 2] = static_cast<char16_t>(node.name[i / 2] | (i % 2 == 0 ? b : static_cast<char16_t>(b << 8)));
    }
    node.type = static_cast<EntryType>(base[at + kEntryType]);
    node.colour = base[at + kEntryColour];
    uint32_t v = 0;
    loadLe32(base, length, at + kEntryLeft, v);
    node.leftId = static_cast<int32_t>(v);
    loadLe32(base, length, at + kEntryRight, v);
    node.rightId = static_cast<int32_t>(v);
    loadLe32(base, length, at + kEntryChild, v);
    node.childId = static_cast<int32_t>(v);
    loadLe32(base, length, at + kEntryStart, node.start);
    loadLe32(base, length, at + kEntrySize, node.size);
    node.entryIndex = entry;
    node.parent = parent;
}

void CompoundFile::buildTree() {
    // The recursive definition (fill a node, then follow its left, right
    // and child links in that order, each subtree finished before the next
    // link is looked at) on an explicit stack: the order in which entries
    // are first reached, and so which second link gets cut, is the same.
    std::vector<bool> visited(limits::kEntryVisitLimit, false);
    struct Frame {
        DirectoryNode *node;
        int link;  // 0 left, 1 right, 2 child, 3 done
    };
    std::vector<Frame> work;
    fillNode(*root_, 0, nullptr);
    work.push_back({root_.get(), 0});
    while (!work.empty()) {
        Frame &top = work.back();
        if (top.link == 3) {
            work.pop_back();
            continue;
        }
        DirectoryNode *node = top.node;
        const int link = top.link++;
        int32_t &id = link == 0 ? node->leftId : link == 1 ? node->rightId : node->childId;
        if (id < 0 || id > lastEntry_) continue;  // no node; the id stays as read
        if (static_cast<uint32_t>(id) < limits::kEntryVisitLimit && visited[static_cast<std::size_t>(id)]) {
            id = -1;  // reached before: the link is cut
            continue;
        }
        if (static_cast<uint32_t>(id) >= limits::kEntryVisitLimit)
            throw std::out_of_range("directory entry id beyond the visited set");
        visited[static_cast<std::size_t>(id)] = true;
        std::unique_ptr<DirectoryNode> made(new (std::nothrow) DirectoryNode());
        if (!made) continue;
        fillNode(*made, id, link == 2 ? node : node->parent);
        DirectoryNode *raw = made.get();
        (link == 0 ? node->left : link == 1 ? node->right : node->child) = std::move(made);
        work.push_back({raw, 0});
    }
}

namespace {
// Pre-order over the whole tree: a node, its left subtree, its right
// subtree, then its child chain (each with everything below it).
template <typename Visit>
void walkTree(DirectoryNode *start, Visit visit) {
    std::vector<DirectoryNode *> work;
    if (start) work.push_back(start);
    while (!work.empty()) {
        DirectoryNode *n = work.back();
        work.pop_back();
        visit(n);
        if (n->child) work.push_back(n->child.get());
        if (n->right) work.push_back(n->right.get());
        if (n->left) work.push_back(n->left.get());
    }
}
}  // namespace

void CompoundFile::findAll(DirectoryNode *start, std::u16string_view name, std::vector<DirectoryNode *> &list) const {
    uint64_t visited = 0;
    walkTree(start, [&](DirectoryNode *n) {
        ++visited;
        if (namesEqual(n->nameView(), name)) list.push_back(n);
    });
    charge(budget_, visited * limits::kWorkPerNode);
}

void CompoundFile::listAll(DirectoryNode *start, std::vector<DirectoryNode *> &list) const {
    walkTree(start, [&](DirectoryNode *n) { list.push_back(n); });
}

namespace {
// Every node of one sibling tree in pre-order (node, left, right); child
// links are not followed. visit returns true to stop.
template <typename Visit>
DirectoryNode *walkSiblings(DirectoryNode *top, Visit visit) {
    std::vector<DirectoryNode *> work;
    if (top) work.push_back(top);
    while (!work.empty()) {
        DirectoryNode *n = work.back();
        work.pop_back();
        if (visit(n)) return n;
        if (n->right) work.push_back(n->right.get());
        if (n->left) work.push_back(n->left.get());
    }
    return nullptr;
}
}  // namespace

// The searches charge the nodes they visited after the walk (one walk is
// at most 10,000 nodes); a caller looks at the budget before its next step.
DirectoryNode *CompoundFile::findSibling(DirectoryNode *node, std::u16string_view name) const {
    if (node == nullptr) return nullptr;
    if (node->parent == nullptr) return namesEqual(node->nameView(), name) ? node : nullptr;
    uint64_t visited = 0;
    DirectoryNode *found = walkSiblings(node->parent->child.get(), [&](DirectoryNode *n) {
        ++visited;
        return namesEqual(n->nameView(), name);
    });
    charge(budget_, visited * limits::kWorkPerNode);
    return found;
}

void CompoundFile::listChildren(DirectoryNode *storage, std::vector<DirectoryNode *> &list) const {
    if (storage == nullptr) return;
    const std::size_t before = list.size();
    walkSiblings(storage->child.get(), [&](DirectoryNode *n) {
        list.push_back(n);
        return false;
    });
    charge(budget_, (list.size() - before) * limits::kWorkPerNode);
}

DirectoryNode *CompoundFile::parentOf(const DirectoryNode *node) const { return node ? node->parent : nullptr; }

uint32_t CompoundFile::readStream(const DirectoryNode *node, uint32_t offset, uint32_t length, uint8_t *dest) {
    if (node == nullptr || dest == nullptr || length == 0 || node->type != EntryType::Stream) return 0;
    if (!charge(budget_, length)) return 0;
    if (const std::vector<uint8_t> *bytes = view_ ? view_->replacement(node) : nullptr) {
        if (offset >= bytes->size()) return 0;
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(bytes->size() - offset));
        std::memcpy(dest, bytes->data() + offset, n);
        return n;
    }
    const bool mini = node->size < limits::kMiniStreamCutoff;
    const uint32_t unit = mini ? kMini : sectorSize_;
    int32_t n = static_cast<int32_t>(node->start);
    const uint32_t steps = offset / unit;
    if (mini) {
        // A mini stream holds less than 4096 bytes (64 units); a walk far
        // past that can only go round a loop and is not followed.
        if (steps >= limits::kSectorVisitLimit) return 0;
        for (uint32_t i = 0; i < steps && n >= 0; ++i) n = nextMiniSector(n);
    } else {
        for (uint32_t i = 0; i < steps && n >= 0; ++i) {
            // More steps than sectors can have successors: a loop, walked
            // exactly but in one go.
            if (i == limits::kSectorVisitLimit) {
                ChainWalk walk;
                n = stepChain(walk, n, steps - i);
                break;
            }
            n = nextSector(n);
        }
    }
    uint8_t scratch[limits::kMaxSectorSize];
    // The unit's bytes the file holds: a regular sector may be cut short by
    // the end of the file, and the stream then ends there.
    uint32_t present = unit;
    if (mini) {
        if (!readMiniSector(scratch, n)) return 0;
    } else {
        present = readSectorPart(scratch, n);
    }
    const uint32_t within = offset % unit;
    if (present <= within) return 0;
    const uint32_t first = std::min(length, present - within);
    std::memcpy(dest, scratch + within, first);
    uint32_t count = first;
    if (count == length || present < unit) return count;
    const int32_t m = mini ? nextMiniSector(n) : nextSector(n);
    if (m < 0) return count;
    if (m > chainLimit_) return count;
    count += mini ? readMiniChain(dest + count, length - count, m) : readChain(dest + count, length - count, m);
    return count;
}

}  // namespace varnoq
