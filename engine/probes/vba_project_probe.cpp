// The VBA probe: every "_VBA_PROJECT" stream's modules, matched as stored,
// then as decompressed source, then by the heuristic; cleaned by detaching
// the project and blanking the infected module.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/probes/macro_removal.h"
#include "engine/probes/probe.h"
#include "engine/probes/probe_support.h"
#include "engine/signatures/macro_heuristics.h"
#include "formats/macro_record.h"
#include "formats/vba/vba_dir_stream.h"
#include "formats/vba/vba_project.h"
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

constexpr SignatureGroup kGroups[] = {SignatureGroup::VbaModuleStream, SignatureGroup::VbaModuleSource,
                                      SignatureGroup::MacroHeuristic};

class VbaProjectProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::VbaProject; }
    std::u16string_view stream() const override { return u"_VBA_PROJECT"; }
    std::span<const SignatureGroup> groups() const override { return kGroups; }
    int32_t find(ProbeContext &context) const override;
    CleanStep cleanStep() const override {
        return [](CompoundFile &file, const ProbeFinding &found) { return removeVbaProject(file, found.node); };
    }
};

int32_t VbaProjectProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> projects;
    file.findAll(file.root(), stream(), projects);
    std::vector<ProjectModule> modules;
    HeldModule held;
    bool noMemory = false;
    for (DirectoryNode *project : projects) {
        // Work done once per scan, whichever project asks for it first: a
        // project stream beside the same storage lists the same modules; a
        // module chain is matched as stored once, and its source from one
        // offset decompressed once. A repeat's result is known: no hit.
        const uint32_t storage = project->parent != nullptr ? static_cast<uint32_t>(project->parent->entryIndex) : 0;
        if (!context.firstTime(WorkKind::VbaProject, project->start, project->size, storage,
                               static_cast<uint32_t>(project->type))) {
            if (context.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        probe::collectProjectModules(file, project, modules);
        std::vector<ModuleCopy> copies;
        // Records naming one module (letter case aside) share one search
        // of the project's storage.
        std::map<std::u16string, DirectoryNode *> looked;
        // Every module as stored, in module order, before any is decompressed.
        for (const ProjectModule &entry : modules) {
            const MacroRecord &record = entry.record;
            if (!context.budget().charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            std::u16string folded(record.name);
            for (char16_t &c : folded) c = foldNameUnit(c);
            auto [at, added] = looked.try_emplace(std::move(folded), nullptr);
            if (added) at->second = file.findSibling(project, record.name);
            DirectoryNode *module = at->second;
            if (module == nullptr) continue;
            if (!probe::sizeFitsDocument(file, module->size)) continue;
            if (!context.firstTime(WorkKind::ModuleSource, module->start, module->size, record.offset,
                                   static_cast<uint32_t>(module->type))) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            if (record.offset > module->size) continue;
            if (!context.firstTime(WorkKind::ModuleStored, module->start, module->size,
                                   static_cast<uint32_t>(module->type))) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                // Matched as stored already (also a dir module the cache
                // lists at another offset): only its source is new. A stream
                // that could not be read is found out again when its source
                // is wanted.
                copies.push_back(ModuleCopy{module, record.offset, entry.origin});
                continue;
            }
            const probe::StreamBuffer *bytes = held.read(file, module, noMemory);
            if (noMemory) return ENGINE_E_NO_MEMORY;
            if (bytes == nullptr) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            copies.push_back(ModuleCopy{module, record.offset, entry.origin});
            if (context.matchSpan("vba-stream", SignatureGroup::VbaModuleStream, module, bytes->data(), module->size,
                                  moduleOriginName(entry.origin)) == 1) {
                context.finding().node = module;
                return 1;
            }
            if (context.stopped()) return ENGINE_E_LIMIT;
        }
        for (const ModuleCopy &copy : copies) {
            const probe::StreamBuffer *bytes = held.read(file, copy.node, noMemory);
            if (noMemory) return ENGINE_E_NO_MEMORY;
            if (context.stopped()) return ENGINE_E_LIMIT;
            if (bytes == nullptr) continue;
            auto text = decompressModuleSource(bytes->data(), copy.node->size, copy.sourceOffset,
                                               limits::kMaxExtractedOutput, &context.budget());
            if (context.stopped()) return ENGINE_E_LIMIT;
            if (!text || text->length() == 0) continue;
            bool hit = context.matchSpan("vba-source", SignatureGroup::VbaModuleSource, copy.node, text->data(),
                                         text->length(), moduleOriginName(copy.origin)) == 1;
            if (!hit && text->length() >= limits::kHeuristicMinText && text->length() <= limits::kHeuristicMaxText) {
                if (!context.budget().charge(text->length())) return ENGINE_E_LIMIT;
                hit = checkMacroHeuristics(text->data(), text->length(),
                                           &context.database().group(SignatureGroup::MacroHeuristic),
                                           context.result()) == 1;
            }
            if (hit) {
                context.finding().node = copy.node;
                return 1;
            }
            if (context.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

}  // namespace

const Probe &vbaProjectProbe() {
    static const VbaProjectProbe probe;
    return probe;
}

}  // namespace varnoq
