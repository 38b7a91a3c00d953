// The Excel probes: Excel 5/95 "Book" projects (module streams as stored)
// and Excel 4.0 macro sheets of Excel 97-2003 "Workbook" streams.
#include <vector>

#include "formats/excel/excel_workbook.h"
#include "engine/probes/probe_support.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq {

void ScanJob::collectBookModules(DirectoryNode *book, std::vector<DirectoryNode *> &list) {
    if (book == nullptr || !probe::sizeFitsDocument(*this, book->size)) return;
    auto bytes = probe::allocate(book->size);
    if (!bytes || !probe::readWhole(*this, book, *bytes)) return;
    for (const std::u16string &name : parseBookProjectNames(bytes->data(), book->size)) {
        if (!budget_.charge(limits::kWorkPerRecord)) return;
        DirectoryNode *storage = findSibling(book, name);
        if (storage == nullptr || storage->type != EntryType::Storage) continue;
        std::vector<DirectoryNode *> children;
        listChildren(storage, children);
        for (DirectoryNode *child : children)
            if (!probe::startsWithIgnoringCase(child->nameView(), u"dir")) list.push_back(child);
    }
}

int32_t ScanJob::probeBook(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> books;
    findAll(root(), u"Book", books);
    for (DirectoryNode *book : books) {
        // A stream sharing a chain with an earlier one beside the same
        // storages names the same modules; a module chain is matched once.
        const uint32_t storage = book->parent != nullptr ? static_cast<uint32_t>(book->parent->entryIndex) : 0;
        if (!firstTime(WorkKind::BookStream, book->start, book->size, storage, static_cast<uint32_t>(book->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        std::vector<DirectoryNode *> modules;
        collectBookModules(book, modules);
        if (budget_.stopped()) return ENGINE_E_LIMIT;
        for (DirectoryNode *module : modules) {
            if (!probe::sizeFitsDocument(*this, module->size)) continue;
            if (!firstTime(WorkKind::BookModule, module->start, module->size, static_cast<uint32_t>(module->type))) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            auto bytes = probe::allocate(module->size);
            if (!bytes) return ENGINE_E_NO_MEMORY;
            if (!probe::readWhole(*this, module, *bytes)) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            if (matchSpan("book-module", SignatureGroup::BookModuleStream, module, bytes->data(), module->size,
                          engine, context) == 1) {
                detectedBookNode = book;
                detectedNode = module;
                return 1;
            }
            if (budget_.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

int32_t ScanJob::probeWorkbook(const SignatureDatabase &engine, ScanContext &context) {
    std::vector<DirectoryNode *> workbooks;
    findAll(root(), u"Workbook", workbooks);
    for (DirectoryNode *workbook : workbooks) {
        const uint32_t size = workbook->size;
        if (!probe::sizeFitsDocument(*this, size)) continue;
        if (!firstTime(WorkKind::Workbook, workbook->start, size, static_cast<uint32_t>(workbook->type))) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        auto bytes = probe::allocate(size);
        if (!bytes || !probe::readWhole(*this, workbook, *bytes)) {
            if (budget_.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        for (const MacroSheetCandidate &sheet : findMacroSheets(bytes->data(), size)) {
            if (!budget_.charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            if (matchSpan("macro-sheet", SignatureGroup::MacroSheet, workbook, bytes->data() + sheet.bofPosition,
                          size - sheet.bofPosition, engine, context) != 1) {
                if (budget_.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            const bool clean = (context.cleanRequested & 1u) != 0;
            neutraliseMacroSheet(bytes->data(), size, sheet, clean);
            // The stream keeps its length: records are rewritten in place.
            if (clean && reopenForWriting()) {
                stageEdits();
                if (writeStream(workbook, bytes->data(), 0, size) == size && commitEdits()) context.cleaned = 1;
                finishEditing();
            }
            return 1;
        }
    }
    return 0;
}

}  // namespace varnoq
