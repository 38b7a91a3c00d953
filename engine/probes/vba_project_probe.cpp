// The VBA probe: every "_VBA_PROJECT" stream's modules, matched as stored,
// then as decompressed source, then by the heuristic.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/signatures/macro_heuristics.h"
#include "engine/probes/probe_support.h"
#include "formats/vba/vba_dir_stream.h"
#include "formats/vba/vba_project.h"
#include "formats/word/word_document.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

// One module the first pass matched as stored, to be read again for its
// source. Its bytes are not kept: a project may list one large module
// 10,000 times, and holding a copy per record until all were matched
// would ask for 10,000 times its size. Each probe call has its own list,
// so scans on several threads share nothing.
struct ModuleCopy {
    DirectoryNode *node;
    uint32_t sourceOffset;
    ModuleOrigin origin;
};

// The last module stream read, kept for the next record that names the
// same chain (start sector, size, entry type): one module held at a time,
// and a project that lists one module many times reads it once.
class HeldModule {
public:
    const probe::StreamBuffer *read(CompoundFile &file, const DirectoryNode *module, bool &noMemory) {
        if (bytes_ && start_ == module->start && size_ == module->size && type_ == module->type)
            return ok_ ? &*bytes_ : nullptr;
        bytes_.reset();
        bytes_ = probe::allocate(module->size);
        if (!bytes_) {
            noMemory = true;
            return nullptr;
        }
        start_ = module->start;
        size_ = module->size;
        type_ = module->type;
        ok_ = probe::readWhole(file, module, *bytes_);
        // A read the budget refused says nothing about the stream.
        if (!ok_ && file.budget() != nullptr && file.budget()->stopped()) bytes_.reset();
        return ok_ ? &*bytes_ : nullptr;
    }

private:
    std::optional<probe::StreamBuffer> bytes_;
    uint32_t start_ = 0;
    uint32_t size_ = 0;
    EntryType type_ = EntryType::Unknown;  // a storage reads nothing, a stream of the same chain may
    bool ok_ = false;
};

}  // namespace

int ScanJob::extractMacroRecords(DirectoryNode *node, std::vector<MacroRecord> &list) {
    list.clear();
    if (node == nullptr || node->type == EntryType::Storage) return 0;
    const std::u16string_view name = node->nameView();
    const bool vba = probe::startsWithIgnoringCase(name, u"_VBA_PROJECT");
    if (!vba && !probe::startsWithIgnoringCase(name, u"WordDocument")) return 0;
    if (node->size > limits::kMaxRecordStream || !probe::sizeFitsDocument(*this, node->size)) return 0;
    auto buffer = probe::allocate(node->size);
    if (!buffer || !probe::readWhole(*this, node, *buffer)) return 0;
    list = vba ? parsePerformanceCache(buffer->data(), node->size) : parseWordMacroTable(buffer->data(), node->size);
    return 1;
}

int ScanJob::collectProjectModules(DirectoryNode *project, std::vector<ProjectModule> &list) {
    list.clear();
    if (project == nullptr || project->type != EntryType::Stream) return 0;
    // A cache that is rejected, too large or unreadable lists nothing; the
    // dir stream still counts (Office needs no cache to run the project).
    std::vector<MacroRecord> cache;
    extractMacroRecords(project, cache);
    // The dir stream beside the cache: what Office itself reads the module
    // list from (MS-OVBA 2.3.4.2), whatever the cache's version.
    std::optional<DirProject> dir;
    DirectoryNode *dirNode = findSibling(project, u"dir");
    if (dirNode != nullptr && dirNode->type == EntryType::Stream && dirNode->size <= limits::kMaxRecordStream &&
        probe::sizeFitsDocument(*this, dirNode->size)) {
        auto buffer = probe::allocate(dirNode->size);
        if (buffer && probe::readWhole(*this, dirNode, *buffer)) dir = readDirStream(buffer->data(), dirNode->size);
    }
    list = unionOfModules(cache, dir ? &*dir : nullptr);
    return 1;
}

int32_t ScanJob::probeVbaProjects(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> projects;
    findAll(root(), u"_VBA_PROJECT", projects);
    std::vector<ProjectModule> modules;
    HeldModule held;
    bool noMemory = false;
    for (DirectoryNode *project : projects) {
        // Work done once per scan, whichever project asks for it first: a
        // project stream beside the same storage lists the same modules; a
        // module chain is matched as stored once, and its source from one
        // offset decompressed once. A repeat's result is known: no hit.
        const uint32_t storage = project->parent != nullptr ? static_cast<uint32_t>(project->parent->entryIndex) : 0;
        if (!firstTime(WorkKind::VbaProject, project->start, project->size, storage, static_cast<uint32_t>(project->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        collectProjectModules(project, modules);
        std::vector<ModuleCopy> copies;
        // Records naming one module (letter case aside) share one search
        // of the project's storage.
        std::map<std::u16string, DirectoryNode *> looked;
        // Every module as stored, in module order, before any is decompressed.
        for (const ProjectModule &entry : modules) {
            const MacroRecord &record = entry.record;
            if (!budget_.charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            std::u16string folded(record.name);
            for (char16_t &c : folded) c = foldNameUnit(c);
            auto [at, added] = looked.try_emplace(std::move(folded), nullptr);
            if (added) at->second = findSibling(project, record.name);
            DirectoryNode *module = at->second;
            if (module == nullptr) continue;
            if (!probe::sizeFitsDocument(*this, module->size)) continue;
            if (!firstTime(WorkKind::ModuleSource, module->start, module->size, record.offset, static_cast<uint32_t>(module->type))) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            if (record.offset > module->size) continue;
            if (!firstTime(WorkKind::ModuleStored, module->start, module->size, static_cast<uint32_t>(module->type))) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                // Matched as stored already (also a dir module the cache
                // lists at another offset): only its source is new. A stream
                // that could not be read is found out again when its source
                // is wanted.
                copies.push_back(ModuleCopy{module, record.offset, entry.origin});
                continue;
            }
            const probe::StreamBuffer *bytes = held.read(*this, module, noMemory);
            if (noMemory) return ENGINE_E_NO_MEMORY;
            if (bytes == nullptr) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            copies.push_back(ModuleCopy{module, record.offset, entry.origin});
            if (matchSpan("vba-stream", SignatureGroup::VbaModuleStream, module, bytes->data(), module->size,
                          engine, context, moduleOriginName(entry.origin)) == 1) {
                detectedNode = module;
                return 1;
            }
            if (budget_.stopped()) return ENGINE_E_LIMIT;
        }
        for (const ModuleCopy &copy : copies) {
            const probe::StreamBuffer *bytes = held.read(*this, copy.node, noMemory);
            if (noMemory) return ENGINE_E_NO_MEMORY;
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            if (bytes == nullptr) continue;
            auto text = decompressModuleSource(bytes->data(), copy.node->size, copy.sourceOffset,
                                               limits::kMaxExtractedOutput, &budget_);
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            if (!text || text->length() == 0) continue;
            bool hit = matchSpan("vba-source", SignatureGroup::VbaModuleSource, copy.node, text->data(),
                                 text->length(), engine, context, moduleOriginName(copy.origin)) == 1;
            if (!hit && text->length() >= limits::kHeuristicMinText && text->length() <= limits::kHeuristicMaxText) {
                if (!budget_.charge(text->length())) return ENGINE_E_LIMIT;
                hit = checkMacroHeuristics(text->data(), text->length(), &engine.group(SignatureGroup::MacroHeuristic),
                                           context) == 1;
            }
            if (hit) {
                detectedNode = copy.node;
                return 1;
            }
            if (budget_.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

int32_t ScanJob::checkMacroHeuristics(const uint8_t *text, uint32_t length, const SignatureList *group,
                                      ScanContext &context) {
    if (text == nullptr || length < 41 || group == nullptr || group->empty()) return 0;
    if (!scanMacroHeuristics(text, length)) return 0;
    context.detected = 1;
    context.virusId = 0x11000000u + group->front().identifier;
    return 1;
}

}  // namespace varnoq
