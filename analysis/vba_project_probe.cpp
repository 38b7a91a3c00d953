// The VBA probe: every "_VBA_PROJECT" stream's modules, matched as stored,
// then as decompressed source, then by the heuristic.
#include <vector>

#include "analysis/macro_heuristics.h"
#include "analysis/probe_support.h"
#include "analysis/vba_project.h"
#include "analysis/word_document.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

// One module read into memory. Each probe call has its own list, so scans
// on several threads share nothing.
struct ModuleCopy {
    DirectoryNode *node;
    probe::StreamBuffer bytes;
    uint32_t sourceOffset;
};

}  // namespace

int ScanJob::extractMacroRecords(DirectoryNode *node, std::vector<MacroRecord> &list) {
    list.clear();
    if (node == nullptr || node->type == 1) return 0;
    const std::u16string_view name = node->nameView();
    const bool vba = probe::startsWithIgnoringCase(name, u"_VBA_PROJECT");
    if (!vba && !probe::startsWithIgnoringCase(name, u"WordDocument")) return 0;
    if (node->size > limits::kMaxRecordStream || !probe::sizeFitsDocument(*this, node->size)) return 0;
    auto buffer = probe::allocate(node->size);
    if (!buffer || !probe::readWhole(*this, node, *buffer)) return 0;
    list = vba ? parsePerformanceCache(buffer->data(), node->size) : parseWordMacroTable(buffer->data(), node->size);
    return 1;
}

int32_t ScanJob::probeVbaProjects(const ScanEngine &engine, ScanContext &context) {
    std::vector<DirectoryNode *> projects;
    findAll(root(), u"_VBA_PROJECT", projects);
    std::vector<MacroRecord> records;
    for (DirectoryNode *project : projects) {
        extractMacroRecords(project, records);
        std::vector<ModuleCopy> copies;
        // Every module as stored, in module order, before any is decompressed.
        for (const MacroRecord &record : records) {
            DirectoryNode *module = findSibling(project, record.name);
            if (module == nullptr) continue;
            if (!probe::sizeFitsDocument(*this, module->size)) continue;
            auto bytes = probe::allocate(module->size);
            if (!bytes) return ENGINE_E_NO_MEMORY;
            if (record.offset > module->size || !probe::readWhole(*this, module, *bytes)) continue;
            bytes->resize(module->size);
            copies.push_back(ModuleCopy{module, std::move(*bytes), record.offset});
            const ModuleCopy &copy = copies.back();
            if (matchSpan("vba-stream", SignatureGroup::VbaModuleStream, module, copy.bytes.data(), module->size,
                          engine, context) == 1) {
                detectedNode = module;
                return 1;
            }
        }
        for (const ModuleCopy &copy : copies) {
            auto text = decompressModuleSource(copy.bytes.data(), static_cast<uint32_t>(copy.bytes.size()),
                                               copy.sourceOffset);
            if (!text || text->length() == 0) continue;
            bool hit = matchSpan("vba-source", SignatureGroup::VbaModuleSource, copy.node, text->data(),
                                 text->length(), engine, context) == 1;
            if (!hit && text->length() >= limits::kHeuristicMinText && text->length() <= limits::kHeuristicMaxText) {
                hit = checkMacroHeuristics(text->data(), text->length(), &engine.group(SignatureGroup::MacroHeuristic),
                                           context) == 1;
            }
            if (hit) {
                detectedNode = copy.node;
                return 1;
            }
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
