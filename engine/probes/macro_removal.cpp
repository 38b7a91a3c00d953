#include "engine/probes/macro_removal.h"

#include <new>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "formats/excel/biff_cleaning.h"
#include "formats/word/word_cleaning.h"

namespace varnoq {

namespace {

int32_t outcome(const CompoundFile &file) { return file.editFailure().empty() ? 0 : -1; }

// Reads a stream whole into out. False when it is no stream, when it cannot
// be held, or when the read falls short. A stream that claims more bytes
// than the whole file holds is damaged and counts as unreadable, so that
// its size field cannot ask for an allocation the file does not back.
bool readWhole(CompoundFile &file, const DirectoryNode *node, std::vector<uint8_t> &out) {
    if (node == nullptr || node->type != EntryType::Stream) return false;
    const uint32_t fileSize = file.source().size();
    if (fileSize == kSizeUnknown || node->size > fileSize) return false;
    try {
        out.assign(node->size, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (node->size == 0) return true;
    return file.readStream(node, 0, node->size, out.data()) == node->size;
}

}  // namespace

int32_t removeVbaProject(CompoundFile &file, DirectoryNode *module) {
    if (module == nullptr) return -1;
    // The module lives in the project's storage; G holds that storage.
    DirectoryNode *project = file.parentOf(module);
    DirectoryNode *holder = project != nullptr ? file.parentOf(project) : nullptr;

    // Detached first: once that write is on disk no reader reaches the
    // project, so a crash at any later step leaves a document without
    // macros, never one whose blanked module hides a project still linked
    // with its other modules. The "_VBA_PROJECT" stream's entry is left as
    // it is: a blanked entry (no name, start sector 0) would break the
    // order of its sibling tree and cross-link another stream's sectors
    // wherever it stays reachable.
    if (holder != nullptr) {
        file.unlinkEntry(holder);
        clearWordCommands(file, holder);
    }
    DirectoryNode *top = file.root() != nullptr ? file.root()->child.get() : nullptr;
    if (top != nullptr && file.findSibling(top, u"WordDocument") == nullptr) {
        if (DirectoryNode *workbook = file.findSibling(top, u"WorkBook")) patchWorkbookRecords(file, workbook);
    }
    file.fillStream(module, 0);
    return outcome(file);
}

int32_t clearWordCommands(CompoundFile &file, DirectoryNode *storage) {
    if (storage == nullptr) return 0;
    DirectoryNode *wordStream = file.findSibling(storage, u"WordDocument");
    if (wordStream == nullptr) return 0;
    uint8_t head[word::kFibHeadBytes];
    uint8_t fcBytes[4];
    uint8_t lcbBytes[4];
    if (file.readStream(wordStream, 0, word::kFibHeadBytes, head) != word::kFibHeadBytes) return 0;
    if (file.readStream(wordStream, word::kFib97FcCmds, 4, fcBytes) != 4) return 0;
    if (file.readStream(wordStream, word::kFib97LcbCmds, 4, lcbBytes) != 4) return 0;
    const uint32_t fc = le32(fcBytes);
    const uint32_t lcb = le32(lcbBytes);

    const uint8_t zeros[4] = {0, 0, 0, 0};
    file.writeStream(wordStream, zeros, word::kFib97FcCmds, 4);
    file.writeStream(wordStream, zeros, word::kFib97LcbCmds, 4);

    DirectoryNode *table = file.findSibling(storage, word::usesOneTable(head) ? u"1Table" : u"0Table");
    if (table == nullptr || lcb == 0) return 0;
    // One write of lcb zero bytes at fc, as far as the table's chain
    // reaches; written from a fixed block, since lcb comes from the file.
    file.fillStreamRange(table, fc, lcb, 0);
    return 0;
}

int32_t patchWorkbookRecords(CompoundFile &file, DirectoryNode *workbook) {
    std::vector<uint8_t> bytes;
    if (!readWhole(file, workbook, bytes)) return -1;
    biff::hideProjectRecords(bytes, biff::kWorkbookProjectReplacement);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    if (size == 0) return 0;
    return file.writeStream(workbook, bytes.data(), 0, size) == size ? 0 : -1;
}

int32_t removeWordMacros(CompoundFile &file, DirectoryNode *wordDocument) {
    std::vector<uint8_t> bytes;
    if (!readWhole(file, wordDocument, bytes)) return -1;
    word::neutraliseWord6Commands(bytes);
    if (!bytes.empty()) file.writeStream(wordDocument, bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    return outcome(file);
}

int32_t removeBookMacros(CompoundFile &file, DirectoryNode *book, DirectoryNode *module) {
    if (book == nullptr) return 0;
    // Read before anything is written, so that the directory (the module's
    // entry blanked, the project detached) is written first and the
    // records last.
    std::vector<uint8_t> bytes;
    const bool readable = readWhole(file, book, bytes);
    if (module != nullptr) {
        file.blankEntry(module->entryIndex);
        file.writeDirectory();
    }
    if (!readable) return outcome(file);

    biff::walkProjectRecords(bytes, [&](std::size_t at, uint16_t length) {
        // MS-XLS ObProj as Excel 5/95 writes it: the data, when present,
        // names the project storage in the process's multibyte code page.
        const std::u16string name =
            length == 0 ? std::u16string(u"_VBA_PROJECT") : platform::multibyteToUtf16(bytes.data() + at + 4, length);
        DirectoryNode *storage = file.findSibling(book, name);
        if (storage != nullptr && storage->type == EntryType::Storage) file.unlinkEntry(storage);
        storeLe16(bytes.data(), bytes.size(), at, biff::kBookProjectReplacement);
    });
    if (!bytes.empty()) file.writeStream(book, bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    return outcome(file);
}

}  // namespace varnoq
