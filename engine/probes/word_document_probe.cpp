// The two "WordDocument" probes: Word 6/95 macros from the macro table, and
// the fixed text window after the file information block.
#include <vector>

#include "formats/macro_record.h"
#include "engine/probes/probe_support.h"
#include "formats/word/word_document.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq {

int32_t ScanJob::probeWordMacros(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> documents;
    findAll(root(), u"WordDocument", documents);
    std::vector<MacroRecord> records;
    for (DirectoryNode *document : documents) {
        // Streams sharing a chain, and descriptors naming the same text,
        // are matched once.
        if (!firstTime(WorkKind::WordMacros, document->start, document->size, static_cast<uint32_t>(document->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        extractMacroRecords(document, records);
        for (const MacroRecord &record : records) {
            if (!budget_.charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            if (!firstTime(WorkKind::WordMacro, document->start, document->size, record.offset, record.length)) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            auto text = probe::allocate(record.length);
            if (!text) return ENGINE_E_NO_MEMORY;
            if (readStream(document, record.offset, record.length, text->data()) < record.length) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            if (matchSpan("word-macro", SignatureGroup::WordMacro, document, text->data(), record.length, engine,
                          context) == 1) {
                detectedNode = document;
                return 1;
            }
            if (budget_.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

int32_t ScanJob::probeWordText(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> documents;
    findAll(root(), u"WordDocument", documents);
    for (DirectoryNode *document : documents) {
        const auto window = wordTextWindow(document->size);
        if (!window || !probe::sizeFitsDocument(*this, document->size)) continue;
        if (!firstTime(WorkKind::WordWindow, document->start, document->size, static_cast<uint32_t>(document->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        auto bytes = probe::allocate(document->size);
        if (!bytes) return ENGINE_E_NO_MEMORY;
        if (!probe::readWhole(*this, document, *bytes)) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        if (matchSpan("word-window", SignatureGroup::WordTextWindow, document, bytes->data() + window->offset,
                      window->length, engine, context) == 1)
            return 1;
        if (budget_.stopped()) return ENGINE_E_LIMIT;
    }
    return 0;
}

}  // namespace varnoq
