// The compound file reader over arbitrary bytes: open, list the whole
// tree, search it by name, and read every stream (bounded per input).
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "cfb/compound_file.h"

using namespace varnoq;

namespace {

void walk(const uint8_t *data, uint32_t size) {
    CompoundFile file;
    if (file.openMemory(data, size) != ENGINE_OK) return;
    FUZZ_CHECK(file.root() != nullptr);
    std::vector<DirectoryNode *> nodes;
    file.listAll(file.root(), nodes);
    FUZZ_CHECK(nodes.size() <= limits::kEntryVisitLimit + 1);
    std::vector<uint8_t> buffer;
    uint64_t total = 0;
    for (DirectoryNode *node : nodes) {
        FUZZ_CHECK(node != nullptr);
        FUZZ_CHECK(node->name[limits::kNameUnits] == 0);
        if (node->type != varnoq::EntryType::Stream) continue;
        // A stream cannot hold more than the file's sectors (plus their
        // repeats through loops); bound the work per input all the same.
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(node->size, 4 * uint64_t{size} + 4096));
        if (total + want > (64u << 20)) break;
        total += want;
        buffer.assign(want, 0);
        FUZZ_CHECK(file.readStream(node, 0, want, buffer.data()) <= want);
        if (want > 600) FUZZ_CHECK(file.readStream(node, want - 100, 100, buffer.data()) <= 100);
    }
    std::vector<DirectoryNode *> found;
    for (const char16_t *name : {u"_VBA_PROJECT", u"WordDocument", u"Book", u"Workbook", u"PowerPoint Document",
                                 u"dir", u"Macros", u"VBA"}) {
        file.findAll(file.root(), name, found);
        for (DirectoryNode *node : found) {
            FUZZ_CHECK(node != nullptr);
            (void)file.findSibling(node, u"dir");
            (void)file.parentOf(node);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > UINT32_MAX) return 0;
    try {
        walk(data, static_cast<uint32_t>(size));
    } catch (const std::out_of_range &) {
        // The visited sets' bound: the exports report it as ENGINE_E_EXCEPTION.
    }
    return 0;
}
