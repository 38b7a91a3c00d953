// The Excel probes: Excel 5/95 "Book" projects (module streams as stored;
// cleaned by detaching the project and hiding its records) and Excel 4.0
// macro sheets of Excel 97-2003 "Workbook" streams (neutralised by the find
// step itself, in the copy of the stream it matched).
#include <vector>

#include "engine/limits.h"
#include "engine/probes/macro_removal.h"
#include "engine/probes/probe.h"
#include "engine/probes/probe_support.h"
#include "formats/excel/excel_workbook.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

constexpr SignatureGroup kBookGroups[] = {SignatureGroup::BookModuleStream};
constexpr SignatureGroup kSheetGroups[] = {SignatureGroup::MacroSheet};

class Excel95BookProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::Excel95Book; }
    std::u16string_view stream() const override { return u"Book"; }
    std::span<const SignatureGroup> groups() const override { return kBookGroups; }
    int32_t find(ProbeContext &context) const override;
    // The step has no state of its own: it works from the book and node that find stored in the
    // finding, so it is only meaningful after find returned 1.
    CleanStep cleanStep() const override {
        return [](CompoundFile &file, const ProbeFinding &found) {
            return removeBookMacros(file, found.book, found.node);
        };
    }
};

// No clean step: a hit is neutralised in the bytes the find step matched
// and, with cleaning asked, written back there and then.
class ExcelMacroSheetsProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::ExcelMacroSheets; }
    std::u16string_view stream() const override { return u"Workbook"; }
    std::span<const SignatureGroup> groups() const override { return kSheetGroups; }
    int32_t find(ProbeContext &context) const override;
};

// The module streams of the projects a "Book" stream names.
void collectBookModules(ProbeContext &context, DirectoryNode *book, std::vector<DirectoryNode *> &list) {
    CompoundFile &file = context.document();
    // The size comes from the directory entry, so it is checked against the document before it
    // decides how much to allocate.
    if (book == nullptr || !probe::sizeFitsDocument(file, book->size)) return;
    auto bytes = probe::allocate(book->size);
    if (!bytes || !probe::readWhole(file, book, *bytes)) return;
    for (const std::u16string &name : parseBookProjectNames(bytes->data(), book->size)) {
        // Running out of budget leaves the list partly filled and reports nothing here; the caller
        // learns of it by asking context.stopped() before it uses the list.
        if (!context.budget().charge(limits::kWorkPerRecord)) return;
        // Project names are resolved beside the book, not from the root, so two books in different
        // storages can give the same name and mean different projects. A name with no storage
        // behind it is skipped and the next one is tried.
        DirectoryNode *storage = file.findSibling(book, name);
        if (storage == nullptr || storage->type != EntryType::Storage) continue;
        std::vector<DirectoryNode *> children;
        file.listChildren(storage, children);
        // Children whose names begin with "dir", in any letter case, are not taken as modules;
        // every other child is passed on, and its type is not checked here.
        for (DirectoryNode *child : children)
            if (!probe::startsWithIgnoringCase(child->nameView(), u"dir")) list.push_back(child);
    }
}

int32_t Excel95BookProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> books;
    file.findAll(file.root(), stream(), books);
    for (DirectoryNode *book : books) {
        // A stream sharing a chain with an earlier one beside the same
        // storages names the same modules; a module chain is matched once.
        const uint32_t storage = book->parent != nullptr ? static_cast<uint32_t>(book->parent->entryIndex) : 0;
        if (!context.firstTime(WorkKind::BookStream, book->start, book->size, storage,
                               static_cast<uint32_t>(book->type))) {
            // A false answer from firstTime can mean a repeat or a reached limit. Only a repeat
            // may be skipped; a limit has to end the probe, or the scan would look complete.
            if (context.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        std::vector<DirectoryNode *> modules;
        collectBookModules(context, book, modules);
        if (context.stopped()) return ENGINE_E_LIMIT;
        for (DirectoryNode *module : modules) {
            std::optional<probe::StreamBuffer> bytes;
            // A result of 1 means the bytes are ready to match, 0 passes over this module, and any
            // other value ends the probe and goes to the caller unchanged.
            if (const int32_t read = probe::readStreamOnce(context, WorkKind::BookModule, module, bytes); read != 1) {
                if (read == 0) continue;
                return read;
            }
            if (context.matchSpan("book-module", SignatureGroup::BookModuleStream, module, bytes->data(),
                                  module->size) == 1) {
                // Both nodes are kept for the clean step: the module that matched, and the book
                // whose records name its project.
                context.finding().book = book;
                context.finding().node = module;
                return 1;
            }
            if (context.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

int32_t ExcelMacroSheetsProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> workbooks;
    file.findAll(file.root(), stream(), workbooks);
    for (DirectoryNode *workbook : workbooks) {
        const uint32_t size = workbook->size;
        if (!probe::sizeFitsDocument(file, size)) continue;
        // Unlike the Book probe, the key leaves out the parent storage, because the match here
        // depends on the stream's own bytes and not on its siblings.
        if (!context.firstTime(WorkKind::Workbook, workbook->start, size, static_cast<uint32_t>(workbook->type))) {
            if (context.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        auto bytes = probe::allocate(size);
        if (!bytes || !probe::readWhole(file, workbook, *bytes)) {
            if (context.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        // Each span runs from the sheet's start to the end of the stream, not to the end of the
        // sheet: with a size of 4096 and bofPosition 1000, 3096 bytes are matched.
        for (const MacroSheetCandidate &sheet : findMacroSheets(bytes->data(), size)) {
            if (!context.budget().charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            if (context.matchSpan("macro-sheet", SignatureGroup::MacroSheet, workbook,
                                  bytes->data() + sheet.bofPosition, size - sheet.bofPosition) != 1) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            const bool clean = context.cleanRequested();
            // Without cleaning asked, only the buffer in memory is touched and the file stays as
            // it was.
            neutraliseMacroSheet(bytes->data(), size, sheet, clean);
            // The stream keeps its length: records are rewritten in place.
            if (clean && file.reopenForWriting()) {
                // Edits are staged before the write and committed only if all size bytes were
                // accepted. The result counts as cleaned only when both succeed.
                file.stageEdits();
                if (file.writeStream(workbook, bytes->data(), 0, size) == size && file.commitEdits())
                    context.result().cleaned = 1;
                // Runs whether or not the commit succeeded, so that editing is closed on either
                // path.
                file.finishEditing();
            }
            // A hit is reported even when writing back failed; the cleaned flag tells the two
            // apart. Later sheets and workbooks are not looked at in this run.
            return 1;
        }
    }
    return 0;
}

}  // namespace

const Probe &excel95BookProbe() {
    // Built on the first call and kept for the rest of the program, so callers may hold the
    // reference. The probe has no data members, so sharing one instance carries nothing from one
    // scan to the next.
    static const Excel95BookProbe probe;
    return probe;
}

const Probe &excelMacroSheetsProbe() {
    static const ExcelMacroSheetsProbe probe;
    return probe;
}

}  // namespace varnoq
