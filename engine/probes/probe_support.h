// Helpers the probes share: whole-stream reads into owned buffers, and the
// macro lists of a VBA project or a Word 6/95 document.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cfb/compound_file.h"
#include "engine/probes/probe.h"

namespace varnoq {
struct MacroRecord;    // formats/macro_record.h
struct ProjectModule;  // formats/vba/vba_dir_stream.h
}  // namespace varnoq

namespace varnoq::probe {

// Bytes a whole-stream read overwrites: the buffer is not zero-filled
// first (for the Workbook and PowerPoint streams that is megabytes per
// document). Nothing reads a buffer whose read fell short.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <typename U>
    UnfilledAllocator(const UnfilledAllocator<U> &) noexcept {}
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using StreamBuffer = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

// A buffer of n bytes (a request for 0 is served as 1 byte), or nullopt
// when the heap has none.
inline std::optional<StreamBuffer> allocate(uint32_t n) {
    try {
        return StreamBuffer(n == 0 ? 1u : n);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// A stream can never hold more bytes than the document: such a size is not
// worth an allocation (the read could not complete).
inline bool sizeFitsDocument(CompoundFile &file, uint32_t size) { return size <= file.source().size(); }

// True when the whole node was read into buffer (of at least node->size).
inline bool readWhole(CompoundFile &file, const DirectoryNode *node, StreamBuffer &buffer) {
    return file.readStream(node, 0, node->size, buffer.data()) == node->size;
}

// A stream read whole the first time its chain is named (kind, start
// sector, size, entry type): 1 read into `bytes`; 0 skipped (it cannot fit
// the document, was read before, or its read fell short); ENGINE_E_LIMIT
// when the budget stopped the scan; ENGINE_E_NO_MEMORY when no buffer.
int32_t readStreamOnce(ProbeContext &context, WorkKind kind, const DirectoryNode *node,
                       std::optional<StreamBuffer> &bytes);

// Whether name begins with prefix (ASCII letters folded).
inline bool startsWithIgnoringCase(std::u16string_view name, std::u16string_view prefix) {
    if (name.size() < prefix.size()) return false;
    return namesEqual(name.substr(0, prefix.size()), prefix);
}

// The macro records of a "_VBA_PROJECT" stream's performance cache or of a
// "WordDocument" stream's macro table (by the node's name); 1 when the
// node is such a stream and was read, else 0 (list empty).
int extractMacroRecords(CompoundFile &file, DirectoryNode *node, std::vector<MacroRecord> &list);

// The modules of the project whose "_VBA_PROJECT" stream is `project`:
// the performance cache's, then the dir stream's that the cache does
// not list. 0 (list empty) when `project` is no such stream.
int collectProjectModules(CompoundFile &file, DirectoryNode *project, std::vector<ProjectModule> &list);

}  // namespace varnoq::probe
