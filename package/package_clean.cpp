#include "package/package_clean.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <set>
#include <zip.h>

#include "package/package_limits.h"

namespace varnoq::package {

namespace {

bool endsWithFolded(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return foldPartName(name.substr(name.size() - suffix.size())) == suffix;
}

std::string_view lastSegment(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool isVbaSignatureType(std::string_view t) {
    return t == types::kVbaSignature || t == types::kVbaSignatureAgile || t == types::kVbaSignatureV3;
}

bool isBinaryMacroSheetType(std::string_view t) {
    return t == types::kMacroSheetBinary || t == types::kIntlMacroSheetBinary;
}

// The source part a relationships part belongs to: "x/_rels/y.rels" is
// "x/y", "_rels/.rels" the package itself (""). nullopt for a name that
// is no relationships part.
std::optional<std::string> sourceOfRelationships(std::string_view relsName) {
    const std::string folded = foldPartName(relsName);
    if (!endsWithFolded(folded, ".rels")) return std::nullopt;
    const std::size_t slash = folded.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view{} : std::string_view(relsName).substr(0, slash);
    const std::string_view file = std::string_view(relsName).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string_view stem = file.substr(0, file.size() - 5);
    if (foldPartName(lastSegment(folder)) != "_rels") return std::nullopt;
    const std::string_view parent = folder.substr(0, folder.size() - 5);  // "x/" or ""
    return std::string(parent) + std::string(stem);
}

struct VectorWriter : pugi::xml_writer {
    std::vector<uint8_t> &out;
    explicit VectorWriter(std::vector<uint8_t> &o) : out(o) {}
    void write(const void *data, size_t size) override {
        const auto *p = static_cast<const uint8_t *>(data);
        out.insert(out.end(), p, p + size);
    }
};

std::vector<uint8_t> serialise(const pugi::xml_document &doc) {
    std::vector<uint8_t> out;
    VectorWriter writer(out);
    // The parsed declaration is written as it was; none is added.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out;
}

constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

bool parseMember(Package &pkg, const Member &m, pugi::xml_document &doc) {
    std::vector<uint8_t> text;
    if (pkg.readXml(m, text) != ReadStatus::Ok) return false;
    return static_cast<bool>(doc.load_buffer(text.data(), text.size(), kParse));
}

std::string_view relationshipId(const pugi::xml_node &element) {
    std::string_view id = attributeValue(element, ns::kOfficeRelationships, "id");
    if (id.empty()) id = attributeValue(element, ns::kStrictOfficeRelationships, "id");
    return id;
}

bool isSpreadsheetElement(const pugi::xml_node &n, std::string_view local) {
    return elementIs(n, ns::kSpreadsheet, local) || elementIs(n, ns::kStrictSpreadsheet, local);
}

pugi::xml_node childElement(const pugi::xml_node &parent, std::string_view local) {
    for (const pugi::xml_node c : parent.children())
        if (isSpreadsheetElement(c, local)) return c;
    return {};
}

std::optional<long> parseIndex(std::string_view text) {
    long v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc{} || end != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

bool identifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether a formula refers to the sheet: Name!... or 'Na''me'!... .
bool refersToSheet(std::string_view formula, std::string_view sheet) {
    const std::string text = foldPartName(formula);
    std::string quoted = "'";
    for (const char c : foldPartName(sheet)) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    quoted += "'!";
    if (text.find(quoted) != std::string::npos) return true;
    const std::string plain = foldPartName(sheet) + "!";
    for (std::size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + 1))
        if (at == 0 || !identifierChar(text[at - 1])) return true;
    return false;
}

// Drops the <sheet> entries of removed macro sheets from workbook.xml
// (ECMA-376 Part 1, 18.2.19) and renumbers what counts sheets by position:
// definedName localSheetId (18.2.5), workbookView activeTab and firstSheet
// (18.2.30). Names that refer to a removed sheet go too (Auto_Open and the
// hidden macro names). false when the workbook cannot be edited.
bool editWorkbook(Package &pkg, const std::string &workbookPart, const std::set<std::string> &removed,
                  std::vector<uint8_t> &out, std::string &reason) {
    const Member *member = pkg.find(workbookPart);
    pugi::xml_document doc;
    if (member == nullptr || !parseMember(pkg, *member, doc)) {
        reason = "workbook part cannot be read";
        return false;
    }
    std::set<std::string> removedIds;
    for (const Relationship &r : pkg.relationships(workbookPart))
        if (!r.external && removed.count(foldPartName(r.target)) != 0) removedIds.insert(r.id);

    pugi::xml_node root = doc.document_element();
    if (!isSpreadsheetElement(root, "workbook")) {
        reason = "workbook part is no SpreadsheetML workbook";
        return false;
    }
    pugi::xml_node sheets = childElement(root, "sheets");
    std::vector<long> removedPositions;
    std::vector<std::string> removedNames;
    long position = 0, remaining = 0;
    std::vector<pugi::xml_node> drop;
    for (const pugi::xml_node sheet : sheets.children()) {
        if (!isSpreadsheetElement(sheet, "sheet")) continue;
        if (removedIds.count(std::string(relationshipId(sheet))) != 0) {
            removedPositions.push_back(position);
            removedNames.emplace_back(attributeValue(sheet, {}, "name"));
            drop.push_back(sheet);
        } else {
            ++remaining;
        }
        ++position;
    }
    if (remaining == 0) {
        reason = "no worksheet would remain";
        return false;
    }
    for (const pugi::xml_node n : drop) sheets.remove_child(n);
    if (drop.empty()) return true;  // nothing named them; out stays empty

    auto renumber = [&](long v) {
        return v - static_cast<long>(std::count_if(removedPositions.begin(), removedPositions.end(),
                                                   [v](long p) { return p < v; }));
    };
    auto isRemoved = [&](long v) {
        return std::find(removedPositions.begin(), removedPositions.end(), v) != removedPositions.end();
    };

    if (pugi::xml_node names = childElement(root, "definedNames")) {
        std::vector<pugi::xml_node> dropNames;
        for (const pugi::xml_node name : names.children()) {
            if (!isSpreadsheetElement(name, "definedName")) continue;
            bool remove = false;
            pugi::xml_attribute local = name.attribute("localSheetId");
            if (local) {
                const auto v = parseIndex(local.value());
                if (v && isRemoved(*v)) remove = true;
                else if (v) local.set_value(static_cast<long long>(renumber(*v)));
            }
            for (const std::string &sheetName : removedNames)
                if (!sheetName.empty() && refersToSheet(name.text().get(), sheetName)) remove = true;
            if (remove) dropNames.push_back(name);
        }
        for (const pugi::xml_node n : dropNames) names.remove_child(n);
        if (!names.first_child()) root.remove_child(names);  // an empty definedNames is invalid
    }
    if (const pugi::xml_node views = childElement(root, "bookViews")) {
        for (const pugi::xml_node view : views.children()) {
            if (!isSpreadsheetElement(view, "workbookView")) continue;
            for (const char *field : {"activeTab", "firstSheet"}) {
                pugi::xml_attribute a = view.attribute(field);
                if (!a) continue;
                const auto v = parseIndex(a.value());
                if (!v) continue;
                a.set_value(static_cast<long long>(std::min(renumber(*v), remaining - 1)));
            }
        }
    }
    out = serialise(doc);
    return true;
}

// Applies removals and replacements to the ZIP through libzip, writing into
// a buffer source so that the new archive stays in memory.
std::optional<std::vector<uint8_t>> rebuild(const uint8_t *bytes, std::size_t size, const Package &pkg,
                                            const std::set<std::string> &removed,
                                            const std::map<std::string, std::vector<uint8_t>> &replaced,
                                            std::string &reason) {
    // libzip gets a copy it owns (malloc, freed by libzip): when a write
    // fails, libzip 1.7 frees the buffers of a buffer source even where it
    // was told they belong to the caller.
    void *copy = std::malloc(size == 0 ? 1 : size);
    if (copy == nullptr) {
        reason = "no memory for the package";
        return std::nullopt;
    }
    std::memcpy(copy, bytes, size);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(copy, size, 1, &error);
    if (source == nullptr) {
        std::free(copy);
        zip_error_fini(&error);
        reason = "no memory for the package";
        return std::nullopt;
    }
    zip_t *archive = zip_open_from_source(source, 0, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        reason = "package cannot be opened for writing";
        return std::nullopt;
    }
    zip_source_keep(source);  // the written archive is read from it after the close
    bool ok = true;
    for (const Member &m : pkg.members()) {
        const std::string folded = foldPartName(m.name);
        if (removed.count(folded) != 0) {
            ok = ok && zip_delete(archive, m.index) == 0;
            continue;
        }
        const auto it = replaced.find(folded);
        if (it == replaced.end()) continue;
        zip_source_t *data = zip_source_buffer(archive, it->second.data(), it->second.size(), 0);
        if (data == nullptr || zip_file_replace(archive, m.index, data, 0) != 0) {
            if (data != nullptr) zip_source_free(data);
            ok = false;
            continue;
        }
        ok = ok && zip_set_file_compression(archive, m.index, ZIP_CM_DEFLATE, 0) == 0;
    }
    if (!ok || zip_close(archive) != 0) {
        if (ok) reason = std::string("package cannot be written: ") + zip_strerror(archive);
        else reason = "package members cannot be changed";
        zip_discard(archive);
        zip_source_free(source);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_open(source) == 0) {
        if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && st.size <= limits::kMaxPackageBytes) {
            std::vector<uint8_t> buffer(static_cast<std::size_t>(st.size));
            const zip_int64_t n = zip_source_read(source, buffer.data(), buffer.size());
            if (n >= 0 && static_cast<uint64_t>(n) == st.size) out = std::move(buffer);
        }
        zip_source_close(source);
    }
    zip_source_free(source);
    if (!out) reason = "rebuilt package cannot be read back";
    return out;
}

}  // namespace

bool isMacroSheetType(std::string_view t) {
    return t == types::kMacroSheetXml || t == types::kIntlMacroSheetXml || isBinaryMacroSheetType(t);
}

MacroParts findMacroParts(Package &pkg) {
    MacroParts parts;
    std::set<std::string> vbaTargets, sheetTargets;
    for (const Relationship &r : pkg.relationships(pkg.mainPart())) {
        if (r.external) continue;
        if (relationshipTypeIs(r.type, "vbaProject")) vbaTargets.insert(foldPartName(r.target));
        if (relationshipTypeIs(r.type, "xlMacrosheet") || relationshipTypeIs(r.type, "xlIntlMacrosheet"))
            sheetTargets.insert(foldPartName(r.target));
    }
    for (const Member &m : pkg.members()) {
        const std::string folded = foldPartName(m.name);
        const std::string type = pkg.contentType(m.name);
        if (type == types::kVbaProject || foldPartName(lastSegment(m.name)) == "vbaproject.bin" ||
            vbaTargets.count(folded) != 0) {
            parts.vbaProjects.push_back(&m);
        } else if (isMacroSheetType(type) || sheetTargets.count(folded) != 0) {
            parts.macroSheets.push_back(&m);
            if (isBinaryMacroSheetType(type) || endsWithFolded(folded, ".bin")) parts.binaryMacroSheet = true;
        }
    }
    return parts;
}

CleanResult cleanPackage(const uint8_t *bytes, std::size_t size, const CleanRequest &request) {
    CleanResult result;
    Package pkg;
    if (pkg.open(bytes, size) != OpenStatus::Ok) {
        result.reason = "not a readable package";
        return result;
    }
    const MacroParts parts = findMacroParts(pkg);
    std::set<std::string> removed;
    if (request.removeVba) {
        for (const Member *m : parts.vbaProjects) {
            removed.insert(foldPartName(m->name));
            for (const Relationship &r : pkg.relationships(m->name))
                if (!r.external && (relationshipTypeIs(r.type, "vbaProjectSignature") ||
                                    relationshipTypeIs(r.type, "vbaProjectSignatureAgile") ||
                                    relationshipTypeIs(r.type, "vbaProjectSignatureV3")))
                    removed.insert(foldPartName(r.target));
        }
        for (const Member &m : pkg.members()) {
            const std::string type = pkg.contentType(m.name);
            if (type == types::kVbaData || isVbaSignatureType(type)) removed.insert(foldPartName(m.name));
        }
        for (const Relationship &r : pkg.relationships(pkg.mainPart()))
            if (!r.external && relationshipTypeIs(r.type, "wordVbaData")) removed.insert(foldPartName(r.target));
    }
    std::set<std::string> removedSheets;
    if (request.removeMacroSheets && !parts.macroSheets.empty()) {
        // A BIFF12 macro sheet is counted in the binary workbook part, which
        // this cleaner does not rewrite.
        if (parts.binaryMacroSheet) {
            result.reason = "macro sheet of a binary workbook cannot be removed";
            return result;
        }
        for (const Member *m : parts.macroSheets) removedSheets.insert(foldPartName(m->name));
        removed.insert(removedSheets.begin(), removedSheets.end());
        // Excel rebuilds the calculation chain; the old one names cells of
        // the removed sheets.
        for (const Member &m : pkg.members()) {
            const std::string type = pkg.contentType(m.name);
            if (type == types::kCalcChain || type == types::kStrictCalcChain) removed.insert(foldPartName(m.name));
        }
    }
    // A removed part's own relationships go with it.
    for (const std::string &name : std::set<std::string>(removed)) {
        const Member *rels = pkg.find(relationshipsPartOf(name));
        if (rels != nullptr) removed.insert(foldPartName(rels->name));
    }
    // Only members that exist are removed (a relationship may name a
    // missing part).
    std::set<std::string> present;
    for (const std::string &name : removed) {
        const Member *m = pkg.find(name);
        if (m != nullptr) {
            present.insert(foldPartName(m->name));
            result.removed.push_back(m->name);
        }
    }
    removed = std::move(present);

    std::map<std::string, std::vector<uint8_t>> replaced;
    for (const auto &[name, data] : request.replace) {
        const Member *m = pkg.find(name);
        if (m == nullptr) {
            result.reason = "member to replace is missing: " + name;
            return result;
        }
        replaced[foldPartName(m->name)] = data;
    }
    if (!removedSheets.empty()) {
        std::vector<uint8_t> workbook;
        if (!editWorkbook(pkg, pkg.mainPart(), removedSheets, workbook, result.reason)) return result;
        if (!workbook.empty()) replaced[foldPartName(pkg.mainPart())] = std::move(workbook);
    }

    if (!removed.empty()) {
        // Every relationship that points at a removed part.
        uint32_t relsParts = 0;
        for (const Member &m : pkg.members()) {
            const std::string folded = foldPartName(m.name);
            if (removed.count(folded) != 0) continue;
            const auto source = sourceOfRelationships(m.name);
            if (!source) continue;
            if (++relsParts > limits::kMaxRelationshipParts) {
                result.reason = "too many relationship parts";
                return result;
            }
            pugi::xml_document doc;
            if (!parseMember(pkg, m, doc)) continue;
            pugi::xml_node root = doc.document_element();
            if (!elementIs(root, ns::kRelationships, "Relationships")) continue;
            std::vector<pugi::xml_node> drop;
            for (const pugi::xml_node r : root.children()) {
                if (!elementIs(r, ns::kRelationships, "Relationship")) continue;
                const std::string_view mode = attributeValue(r, {}, "TargetMode");
                if (foldPartName(mode) == "external") continue;
                const std::string target = resolveTarget(*source, attributeValue(r, {}, "Target"));
                if (removed.count(foldPartName(target)) != 0) drop.push_back(r);
            }
            if (drop.empty()) continue;
            for (const pugi::xml_node r : drop) root.remove_child(r);
            replaced[folded] = serialise(doc);
        }

        // Their content types: Overrides by part name, Defaults that only
        // removed parts used.
        const Member *typesPart = pkg.find("[Content_Types].xml");
        pugi::xml_document doc;
        if (typesPart == nullptr || !parseMember(pkg, *typesPart, doc)) {
            result.reason = "content types cannot be read";
            return result;
        }
        pugi::xml_node root = doc.document_element();
        std::set<std::string> removedTypes;
        for (const std::string &name : removed) removedTypes.insert(pkg.contentType(name));
        std::vector<pugi::xml_node> drop;
        for (const pugi::xml_node child : root.children()) {
            if (elementIs(child, ns::kContentTypes, "Override")) {
                const std::string part = resolveTarget("", attributeValue(child, {}, "PartName"));
                if (removed.count(foldPartName(part)) != 0) drop.push_back(child);
            } else if (elementIs(child, ns::kContentTypes, "Default")) {
                const std::string type = foldPartName(attributeValue(child, {}, "ContentType"));
                if (removedTypes.count(type) == 0) continue;
                const std::string extension = "." + foldPartName(attributeValue(child, {}, "Extension"));
                const bool used = std::any_of(pkg.members().begin(), pkg.members().end(), [&](const Member &m) {
                    const std::string folded = foldPartName(m.name);
                    return removed.count(folded) == 0 && endsWithFolded(folded, extension) &&
                           pkg.contentType(m.name) == type;
                });
                if (!used) drop.push_back(child);
            }
        }
        if (!drop.empty()) {
            for (const pugi::xml_node n : drop) root.remove_child(n);
            replaced[foldPartName(typesPart->name)] = serialise(doc);
        }
    }
    if (removed.empty() && replaced.empty()) {
        result.reason = "nothing to remove";
        return result;
    }
    result.bytes = rebuild(bytes, size, pkg, removed, replaced, result.reason);
    return result;
}

}  // namespace varnoq::package
