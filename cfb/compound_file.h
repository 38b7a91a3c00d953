// An OLE2 compound document (MS-CFB, version 3, and version 4 for reading)
// opened from a path or a caller's buffer: allocation tables, directory,
// node tree, stream reads, in-place editing and macro removal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/name_fold.h"
#include "base/work_budget.h"
#include "cfb/cfb_limits.h"
#include "platform/platform.h"
#include "cfb/byte_source.h"
#include "cfb/stream_view.h"

namespace varnoq {

// Why cleaning refuses a file that is no longer as the scan read it.
inline constexpr const char *kChangedDuringScan = "the file changed during the scan";

// MS-CFB 2.6.1 object types of a directory entry.
enum class EntryType : uint8_t {
    Unknown = 0,  // unallocated, or a type this reader does not know
    Storage = 1,
    Stream = 2,
    Root = 5,
};

// One reachable directory entry.
struct DirectoryNode {
    std::array<char16_t, limits::kNameUnits + 1> name{};  // always terminated
    uint16_t nameLength = 0;  // always 0 in the node
    EntryType type = EntryType::Unknown;
    uint8_t colour = 0;
    int32_t leftId = -1;      // -1 when the link was cut
    int32_t rightId = -1;
    int32_t childId = -1;
    uint32_t start = 0;
    uint32_t size = 0;        // low 32 bits
    int32_t entryIndex = 0;
    std::unique_ptr<DirectoryNode> left;
    std::unique_ptr<DirectoryNode> right;
    std::unique_ptr<DirectoryNode> child;
    DirectoryNode *parent = nullptr;  // storage whose child tree holds this node

    DirectoryNode() = default;
    // Destroys the subtree with a work-list (no recursion the input controls).
    ~DirectoryNode();
    DirectoryNode(const DirectoryNode &) = delete;
    DirectoryNode &operator=(const DirectoryNode &) = delete;

    std::u16string_view nameView() const;
};

// Damage the reader reads past where a strict reader refuses the file, as
// Office and olefile read it. A document read through any of these is never
// edited in place (reopenForWriting refuses it): what the editor would
// write into is not what the file says it is.
enum LenientRead : uint32_t {
    LENIENT_MINIFAT_LENGTH = 1u << 0,  // MiniFAT chain longer or shorter than the header's count
    LENIENT_SHORT_SECTOR = 1u << 1,    // a sector cut short by the end of the file, read as far as it goes
    LENIENT_DIRECTORY_LOOP = 1u << 2,  // a directory chain that runs back into itself, cut there
};
// A node's path below the root, names joined by "/" (UTF-8); empty for
// the root and for null.
std::string nodePath(const DirectoryNode *node);

class CompoundFile {
public:
    CompoundFile();
    virtual ~CompoundFile();
    CompoundFile(const CompoundFile &) = delete;
    CompoundFile &operator=(const CompoundFile &) = delete;

    // ---- reader ----
    // followLinks false: a path that is a symbolic link is not opened (and
    // so is no compound file), nor followed when reopened for cleaning.
    int32_t openPath(const platform::NativePath &path, bool followLinks = true);
    int32_t openMemory(const uint8_t *bytes, uint32_t count);
    DirectoryNode *root() const { return root_.get(); }
    void findAll(DirectoryNode *start, std::u16string_view name, std::vector<DirectoryNode *> &list) const;
    DirectoryNode *findSibling(DirectoryNode *node, std::u16string_view name) const;
    void listChildren(DirectoryNode *storage, std::vector<DirectoryNode *> &list) const;
    DirectoryNode *parentOf(const DirectoryNode *node) const;
    // Every node at or below start, in findAll's order (a listing of the
    // whole tree when start is the root).
    void listAll(DirectoryNode *start, std::vector<DirectoryNode *> &list) const;
    uint32_t readStream(const DirectoryNode *node, uint32_t offset, uint32_t length, uint8_t *dest);
    // Streams the view replaces are read from it (null: none). The view
    // must outlive the reads.
    void setStreamView(const StreamView *view) { view_ = view; }

    // The budget stream reads and name searches charge (none: unlimited).
    // A read the budget refuses delivers 0 bytes.
    void setBudget(WorkBudget *budget) { budget_ = budget; }
    WorkBudget *budget() const { return budget_; }

    // ---- editing ----
    // Opens the file that was read for writing, only when it is still that
    // file, unchanged (identity, size, times), locked against other writers;
    // a read-only file is made writable through the checked descriptor and
    // gets its mode back in finishEditing. False, with editFailure() set,
    // otherwise.
    bool reopenForWriting();
    // A document opened from memory (openMemory) is then edited in its
    // private copy instead of never (an embedded object cleaned in memory
    // and written back into its container).
    void allowMemoryEditing() { editsInMemory_ = true; }
    uint32_t writeStream(const DirectoryNode *node, const uint8_t *data, uint32_t offset, uint32_t length);
    int32_t fillStream(const DirectoryNode *node, uint8_t value);
    void writeDirectory();
    int32_t unlinkEntry(const DirectoryNode *node);
    // Writes n bytes at a file offset inside the file as opened (false for
    // a range past its end). Every write, seek and flush is checked: the
    // first failure is kept in editFailure() and refuses every later write.
    bool putBytes(uint32_t end, int64_t at, const uint8_t *bytes, uint32_t n);
    // From now on writes are collected instead of made; commitEdits then
    // compares every byte about to be overwritten with what the scan read
    // there, and only when all match writes them: the changed directory
    // sectors first (those that only relink siblings, then those that cut
    // the link to a detached entry, then blanked names), then the streams'
    // bytes, then flushes the file.
    void stageEdits() { staging_ = true; }
    bool commitEdits();
    // Puts the file's mode back (when the reopen changed it) and notes the
    // state the edits left. Also run by the destructor.
    void finishEditing();
    // Why editing failed or was refused; empty while it has not.
    const std::string &editFailure() const { return editFailure_; }
    // The file was not in the expectedState when it was opened.
    bool changedSinceExpected() const { return changedSinceExpected_; }
    // The file's state after finishEditing (its state at open when nothing
    // was written); unset for a document opened from memory.
    std::optional<platform::FileState> stateLeft() const;

    // Set before openPath by a cleaning scan: remember what the scan reads.
    bool rememberReadsForCleaning = false;
    // Set before openPath by a later pass of a clean-and-rescan loop: the
    // state the pass before left; a file found otherwise is not edited.
    std::optional<platform::FileState> expectedState;
    // Test hook: runs when cleaning begins, before anything is checked
    // (another program rewriting the file at the worst moment).
    std::function<void()> beforeReopen;

    // Writes `length` bytes of `value` from offset, as far as the stream's
    // chain reaches (a range whose length the document gives needs no
    // buffer of that length). Bytes written.
    uint32_t fillStreamRange(const DirectoryNode *node, uint32_t offset, uint32_t length, uint8_t value);
    // Blanks the name and start sector of a directory entry in the held
    // directory (written by the next writeDirectory); false for an entry
    // the directory does not hold.
    bool blankEntry(int32_t entry);

    // ---- sector layer ----
    void loadFat();
    bool loadExtendedFat();
    bool loadMiniFat();
    int32_t nextSector(int32_t n) const;
    int32_t nextMiniSector(int32_t n);
    uint32_t chainLength(int32_t start) const;
    int64_t sectorOffset(int32_t n) const;
    int64_t miniSectorOffset(int32_t n) const;
    // A sector cut short by the end of the file is read as far as it goes
    // and the rest zero-filled (LENIENT_SHORT_SECTOR).
    bool readSector(uint8_t *buffer, int32_t n);
    // The bytes of sector n the file holds: 512, fewer for a sector cut
    // short by the end of the file, 0 when none can be read.
    uint32_t readSectorPart(uint8_t *buffer, int32_t n);
    bool readMiniSector(uint8_t *buffer, int32_t n);
    uint32_t readChain(uint8_t *dest, uint32_t length, int32_t start);
    uint32_t readMiniChain(uint8_t *dest, uint32_t length, int32_t start);

    // ---- state (read by probes, cleaners and tests) ----
    const platform::NativePath &path() const { return path_; }
    bool followsLinks() const { return followLinks_; }
    ByteSource &source() { return source_; }
    const uint8_t *header() const { return header_.data(); }
    int32_t chainLimit() const { return chainLimit_; }
    // Bytes per regular sector: 512, or 4,096 in a version 4 file.
    uint32_t sectorSize() const { return sectorSize_; }
    // The source's size as the last header test saw it (kSizeUnknown when
    // unknown): lets a caller report a file's length without asking again.
    uint32_t testedSize() const { return testedSize_; }
    // True when the last header test's read of the file failed (an I/O
    // error, not a short file): the file is then taken for no compound file.
    bool headerReadFailed() const { return headerReadFailed_; }
    int32_t lastEntry() const { return lastEntry_; }
    const std::vector<uint8_t> &directory() const { return directory_; }
    std::vector<uint8_t> &directory() { return directory_; }
    int32_t miniStreamStart() const { return miniStreamStart_; }
    // LenientRead bits of the rules this document needed so far.
    uint32_t lenientReads() const { return lenientReads_; }

protected:
    int32_t parse();
    bool headerTest();
    bool loadDirectory();
    // The node tree from entry 0 into root_ (explicit work-list).
    void buildTree();
    void fillNode(DirectoryNode &node, int32_t entry, DirectoryNode *parent) const;

    // A FAT chain from one start sector, resolved once: its sectors in order
    // and where it runs back into itself. The tables never change after the
    // open, so stepping k sectors along the mini stream's or the MiniFAT's
    // chain is one lookup instead of a walk of k steps (k can reach 2^28 in
    // a hostile file).
    struct ChainWalk {
        bool valid = false;
        int32_t start = -1;
        std::vector<int32_t> sectors;  // sectors[0] = start
        size_t loopStart = 0;          // index the last sector links back to
        bool loops = false;
    };
    // The sector reached after `steps` nextSector steps from start, or -1.
    int32_t stepChain(ChainWalk &walk, int32_t start, uint64_t steps) const;
    void forgetChainWalks() const;
    mutable ChainWalk miniStreamWalk_;
    mutable ChainWalk miniFatWalk_;

    std::array<uint8_t, 512> header_{};
    int32_t miniStreamStart_ = -1;
    uint32_t testedSize_ = kSizeUnknown;
    bool headerReadFailed_ = false;
    uint32_t lenientReads_ = 0;
    uint32_t sectorSize_ = limits::kSectorSize;  // 512 (version 3) or 4,096 (version 4)
    // 32-bit entries of one FAT, MiniFAT or DIFAT sector: 128 or 1,024.
    uint32_t perSector() const { return sectorSize_ / 4; }
    // Only sectors below this number can have a successor: those the header's
    // FAT sectors and the loaded DIFAT sectors' FAT sectors cover.
    uint32_t sectorsWithSuccessor() const {
        return (limits::kHeaderDifatEntries + difatSectorCount_ * (perSector() - 1)) * perSector();
    }
    int32_t chainLimit_ = 0;
    // -1 until an open reads the header: nextSector then ends every chain
    // without reading fat_, which stays empty until loadFat fills it (a scan
    // of a file that is no compound file never needs its 55 KB, 436 KB with
    // 4,096-byte sectors).
    int32_t fatSectorCount_ = -1;
    std::vector<uint32_t> fat_;  // the FAT sectors the header names: 109 slots of perSector() entries
    uint32_t miniFatSectorCount_ = 0;
    std::vector<uint32_t> miniFat_;
    uint32_t difatSectorCount_ = 0;
    std::vector<uint32_t> extendedFat_;  // empty: none

    int32_t lastEntry_ = -1;
    std::vector<uint8_t> directory_;
    std::unique_ptr<DirectoryNode> root_;
    platform::NativePath path_;
    bool followLinks_ = true;
    bool editsInMemory_ = false;
    ByteSource source_;

    // Cleaning state.
    platform::FileState opened_;
    bool openedKnown_ = false;
    bool changedSinceExpected_ = false;
    std::vector<uint8_t> directoryAtOpen_;
    std::string editFailure_;
    bool staging_ = false;
    struct StagedWrite {
        int64_t at;
        uint32_t length;
        std::size_t data;  // offset in stagedBytes_
    };
    std::vector<StagedWrite> staged_;
    std::vector<uint8_t> stagedBytes_;
    bool directoryStaged_ = false;
    std::vector<int32_t> cutEntries_;      // entries whose link to a detached entry was cut
    std::vector<int32_t> blankedEntries_;  // entries whose name was blanked
    bool writing_ = false;             // reopened for writing, not yet finished
    bool modeCleared_ = false;
    platform::FileState left_;
    bool leftKnown_ = false;
    WorkBudget *budget_ = nullptr;
    const StreamView *view_ = nullptr;
};

}  // namespace varnoq
