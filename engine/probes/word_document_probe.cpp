// The two "WordDocument" probes: Word 6/95 macros from the macro table
// (cleaned by neutralising the macro table), and the fixed text window
// after the file information block (nothing is cleaned).
#include <vector>

#include "engine/limits.h"
#include "engine/probes/macro_removal.h"
#include "engine/probes/probe.h"
#include "engine/probes/probe_support.h"
#include "formats/macro_record.h"
#include "formats/word/word_document.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

constexpr SignatureGroup kMacroGroups[] = {SignatureGroup::WordMacro};
constexpr SignatureGroup kTextGroups[] = {SignatureGroup::WordTextWindow};

// Matches each macro text the table lists as a span of its own, reading just that range of the
// stream. The first hit ends the search and leaves the stream in the finding for the clean step.
class WordMacrosProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::WordMacros; }
    std::u16string_view stream() const override { return u"WordDocument"; }
    std::span<const SignatureGroup> groups() const override { return kMacroGroups; }
    int32_t find(ProbeContext &context) const override;
    CleanStep cleanStep() const override {
        // The lambda captures nothing, which lets it convert to the plain function pointer
        // CleanStep; all it needs arrives through the finding.
        return [](CompoundFile &file, const ProbeFinding &found) { return removeWordMacros(file, found.node); };
    }
};

// Matches one window per stream and keeps the base class's null clean step, so a hit here leaves
// the finding untouched.
class WordTextProbe final : public Probe {
public:
    DocumentKind kind() const override { return DocumentKind::WordText; }
    std::u16string_view stream() const override { return u"WordDocument"; }
    std::span<const SignatureGroup> groups() const override { return kTextGroups; }
    int32_t find(ProbeContext &context) const override;
};

int32_t WordMacrosProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> documents;
    file.findAll(file.root(), stream(), documents);
    std::vector<MacroRecord> records;
    for (DirectoryNode *document : documents) {
        // Streams sharing a chain, and descriptors naming the same text,
        // are matched once.
        if (!context.firstTime(WorkKind::WordMacros, document->start, document->size,
                               static_cast<uint32_t>(document->type))) {
            if (context.stopped()) return ENGINE_E_LIMIT;
            continue;
        }
        // The result can be ignored: the list is cleared first, so a stream that yields no table
        // leaves nothing to loop over and no records from the previous document.
        probe::extractMacroRecords(file, document, records);
        for (const MacroRecord &record : records) {
            // Charged before the repeat check, so a table naming one text thousands of times still
            // pays for every record.
            if (!context.budget().charge(limits::kWorkPerRecord)) return ENGINE_E_LIMIT;
            // Offset and length are both part of the key: records at offset 100 with lengths 50
            // and 60 are two pieces of work, while a second 100/50 is skipped.
            if (!context.firstTime(WorkKind::WordMacro, document->start, document->size, record.offset,
                                   record.length)) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            auto text = probe::allocate(record.length);
            if (!text) return ENGINE_E_NO_MEMORY;
            // A record reaching past the end of the stream reads short and is skipped, as its
            // buffer is only partly filled; later records are still tried.
            if (file.readStream(document, record.offset, record.length, text->data()) < record.length) {
                if (context.stopped()) return ENGINE_E_LIMIT;
                continue;
            }
            if (context.matchSpan("word-macro", SignatureGroup::WordMacro, document, text->data(), record.length) ==
                1) {
                context.finding().node = document;
                return 1;
            }
            // A refused charge also makes matchSpan return 0, so a miss has to be told from a
            // stopped scan here.
            if (context.stopped()) return ENGINE_E_LIMIT;
        }
    }
    return 0;
}

int32_t WordTextProbe::find(ProbeContext &context) const {
    CompoundFile &file = context.document();
    std::vector<DirectoryNode *> documents;
    file.findAll(file.root(), stream(), documents);
    for (DirectoryNode *document : documents) {
        // The window is worked out from the size alone, so a stream without one is passed over
        // before anything is read or remembered.
        const auto window = wordTextWindow(document->size);
        if (!window) continue;
        std::optional<probe::StreamBuffer> bytes;
        if (const int32_t read = probe::readStreamOnce(context, WorkKind::WordWindow, document, bytes); read != 1) {
            if (read == 0) continue;
            return read;
        }
        // The buffer holds document->size bytes, so offset plus length must stay within that size.
        if (context.matchSpan("word-window", SignatureGroup::WordTextWindow, document,
                              bytes->data() + window->offset, window->length) == 1)
            return 1;
        if (context.stopped()) return ENGINE_E_LIMIT;
    }
    return 0;
}

}  // namespace

const Probe &wordMacrosProbe() {
    static const WordMacrosProbe probe;
    return probe;
}

const Probe &wordTextProbe() {
    static const WordTextProbe probe;
    return probe;
}

}  // namespace varnoq
