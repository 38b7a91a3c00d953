/*
 * Reads whole streams into owned buffers and turns them into the lists the probes walk. Stream
 * sizes are checked against the document before a buffer is requested, so a false size in the
 * directory costs no allocation. A project's module list merges the cache's records with those of
 * the dir stream beside it.
 */
#include "engine/probes/probe_support.h"

#include "engine/limits.h"
#include "varnoq/varnoq.h"
#include "formats/macro_record.h"
#include "formats/vba/vba_dir_stream.h"
#include "formats/vba/vba_project.h"
#include "formats/word/word_document.h"

namespace varnoq::probe {

int extractMacroRecords(CompoundFile &file, DirectoryNode *node, std::vector<MacroRecord> &list) {
    list.clear();
    if (node == nullptr || node->type == EntryType::Storage) return 0;
    const std::u16string_view name = node->nameView();
    const bool vba = startsWithIgnoringCase(name, u"_VBA_PROJECT");
    // Only the beginning of the name is compared, so a longer name such as "WordDocument2" passes
    // too.
    if (!vba && !startsWithIgnoringCase(name, u"WordDocument")) return 0;
    if (node->size > limits::kMaxRecordStream || !sizeFitsDocument(file, node->size)) return 0;
    auto buffer = allocate(node->size);
    if (!buffer || !readWhole(file, node, *buffer)) return 0;
    list = vba ? parsePerformanceCache(buffer->data(), node->size) : parseWordMacroTable(buffer->data(), node->size);
    return 1;
}

int collectProjectModules(CompoundFile &file, DirectoryNode *project, std::vector<ProjectModule> &list) {
    list.clear();
    if (project == nullptr || project->type != EntryType::Stream) return 0;
    // A cache that is rejected, too large or unreadable lists nothing; the
    // dir stream still counts (Office needs no cache to run the project).
    std::vector<MacroRecord> cache;
    extractMacroRecords(file, project, cache);
    // The dir stream beside the cache: what Office itself reads the module
    // list from (MS-OVBA 2.3.4.2), whatever the cache's version.
    std::optional<DirProject> dir;
    DirectoryNode *dirNode = file.findSibling(project, u"dir");
    if (dirNode != nullptr && dirNode->type == EntryType::Stream && dirNode->size <= limits::kMaxRecordStream &&
        sizeFitsDocument(file, dirNode->size)) {
        auto buffer = allocate(dirNode->size);
        if (buffer && readWhole(file, dirNode, *buffer)) dir = readDirStream(buffer->data(), dirNode->size);
    }
    // When the dir stream is missing, too large or unreadable, null is passed here and the list
    // rests on the cache alone.
    list = unionOfModules(cache, dir ? &*dir : nullptr);
    return 1;
}

int32_t readStreamOnce(ProbeContext &context, WorkKind kind, const DirectoryNode *node,
                       std::optional<StreamBuffer> &bytes) {
    CompoundFile &file = context.document();
    if (!sizeFitsDocument(file, node->size)) return 0;
    // The key is remembered before the read, so a stream whose allocation or read fails is not
    // tried again under the same kind.
    if (!context.firstTime(kind, node->start, node->size, static_cast<uint32_t>(node->type)))
        return context.stopped() ? ENGINE_E_LIMIT : 0;
    bytes = allocate(node->size);
    if (!bytes) return ENGINE_E_NO_MEMORY;
    // A short read can come from the stream or from a spent budget; stopped() tells them apart,
    // and only the latter ends the caller's scan.
    if (!readWhole(file, node, *bytes)) return context.stopped() ? ENGINE_E_LIMIT : 0;
    return 1;
}

}  // namespace varnoq::probe
