#include "package/package_reader.h"

#include <algorithm>
#include <array>
#include <new>
#include <pugixml.hpp>
#include <zip.h>

#include "package/package_limits.h"

namespace varnoq::package {

namespace {

constexpr std::string_view kContentTypesPart = "[Content_Types].xml";

char foldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldChar(a[i]) != foldChar(b[i])) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = foldChar(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %-escapes of a part name (ECMA-376 Part 2, 9.1.1.1: part names are IRIs).
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Relationship type namespaces Office writes: transitional, strict, and
// Microsoft's own for the VBA and macro-sheet parts.
constexpr std::array<std::string_view, 6> kRelationshipTypeBases = {
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/",
    "http://schemas.microsoft.com/office/2006/relationships/",
    "http://schemas.microsoft.com/office/2014/relationships/",
    "http://schemas.microsoft.com/office/2020/07/relationships/",
    "http://schemas.microsoft.com/office/2007/relationships/",
};

}  // namespace

std::string foldPartName(std::string_view name) {
    std::string out(name);
    for (char &c : out) c = foldChar(c);
    return out;
}

std::string relationshipsPartOf(std::string_view sourcePart) {
    const std::size_t slash = sourcePart.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : sourcePart.substr(0, slash + 1);
    const std::string_view file = slash == std::string_view::npos ? sourcePart : sourcePart.substr(slash + 1);
    return std::string(folder) + "_rels/" + std::string(file) + ".rels";
}

std::string resolveTarget(std::string_view sourcePart, std::string_view target) {
    // A fragment or query never names a part.
    const std::size_t cut = target.find_first_of("#?");
    if (cut != std::string_view::npos) target = target.substr(0, cut);
    std::string path;
    if (!target.empty() && target.front() == '/') {
        path = std::string(target.substr(1));
    } else {
        const std::size_t slash = sourcePart.rfind('/');
        if (slash != std::string_view::npos) path = std::string(sourcePart.substr(0, slash + 1));
        path += target;
    }
    path = percentDecode(path);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string_view> segments;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (segments.empty()) return {};
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const std::string_view segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

bool relationshipTypeIs(std::string_view type, std::string_view kind) {
    for (const std::string_view base : kRelationshipTypeBases)
        if (type.size() == base.size() + kind.size() && type.substr(0, base.size()) == base &&
            equalsFolded(type.substr(base.size()), kind))
            return true;
    return false;
}

std::string_view localName(std::string_view qualifiedName) {
    const std::size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

namespace {

// The URI a prefix ("" for the default namespace) is bound to at element.
std::string_view lookupNamespace(const pugi::xml_node &element, std::string_view prefix) {
    const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
        const pugi::xml_attribute a = n.attribute(wanted.c_str());
        if (a) return a.value();
    }
    return {};
}

std::string_view prefixOf(std::string_view qualifiedName) {
    const std::size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualifiedName.substr(0, colon);
}

}  // namespace

std::string_view namespaceOf(const pugi::xml_node &element) {
    return lookupNamespace(element, prefixOf(element.name()));
}

bool elementIs(const pugi::xml_node &element, std::string_view namespaceUri, std::string_view local) {
    if (element.type() != pugi::node_element) return false;
    return localName(element.name()) == local && namespaceOf(element) == namespaceUri;
}

std::string_view attributeValue(const pugi::xml_node &element, std::string_view namespaceUri, std::string_view local) {
    for (const pugi::xml_attribute a : element.attributes()) {
        const std::string_view name = a.name();
        const std::string_view prefix = prefixOf(name);
        if (prefix == "xmlns" || name == "xmlns") continue;
        if (localName(name) != local) continue;
        if (namespaceUri.empty() ? prefix.empty() : (!prefix.empty() && lookupNamespace(element, prefix) == namespaceUri))
            return a.value();
    }
    return {};
}

void Package::ZipCloser::operator()(zip *archive) const {
    if (archive != nullptr) zip_discard(archive);
}

Package::Package() = default;
Package::~Package() = default;

OpenStatus Package::open(const uint8_t *bytes, std::size_t size) {
    archive_.reset();
    members_.clear();
    byName_.clear();
    defaults_.clear();
    overrides_.clear();
    mainPart_.clear();
    inflateLimitReached_ = false;
    if (bytes == nullptr || size == 0) return OpenStatus::NotZip;
    const uint64_t scaled = static_cast<uint64_t>(size) * limits::kPackageInflateRatio + limits::kPackageInflateFloor;
    budget_ = std::min(scaled, limits::kPackageInflateCeiling);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes, size, 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return OpenStatus::NotZip;
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return OpenStatus::NotZip;
    }
    archive_.reset(archive);

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return OpenStatus::NotZip;
    if (static_cast<uint64_t>(count) > limits::kMaxPackageMembers) return OpenStatus::TooManyMembers;
    members_.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
        Member m;
        m.name = st.name;
        m.index = i;
        m.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
        // The first of two members with one name is the one readers find.
        byName_.emplace(foldPartName(m.name), members_.size());
        members_.push_back(std::move(m));
    }

    // [Content_Types].xml (ECMA-376 Part 2, 10.1.2): what makes a ZIP a package.
    const Member *types = find(kContentTypesPart);
    if (types == nullptr) return OpenStatus::NotPackage;
    std::vector<uint8_t> text;
    const ReadStatus read = readXml(*types, text);
    if (read == ReadStatus::InflateLimit) return OpenStatus::InflateLimit;
    if (read != ReadStatus::Ok) return OpenStatus::NotPackage;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default)) return OpenStatus::NotPackage;
    const pugi::xml_node root = doc.document_element();
    if (!elementIs(root, ns::kContentTypes, "Types")) return OpenStatus::NotPackage;
    for (const pugi::xml_node child : root.children()) {
        if (elementIs(child, ns::kContentTypes, "Default")) {
            defaults_.emplace(foldPartName(attributeValue(child, {}, "Extension")),
                              foldPartName(attributeValue(child, {}, "ContentType")));
        } else if (elementIs(child, ns::kContentTypes, "Override")) {
            overrides_.emplace(foldPartName(resolveTarget("", attributeValue(child, {}, "PartName"))),
                               foldPartName(attributeValue(child, {}, "ContentType")));
        }
    }
    for (const Relationship &r : relationships(""))
        if (!r.external && relationshipTypeIs(r.type, "officeDocument")) {
            mainPart_ = r.target;
            break;
        }
    return OpenStatus::Ok;
}

const Member *Package::find(std::string_view partName) const {
    const auto it = byName_.find(foldPartName(partName));
    return it == byName_.end() ? nullptr : &members_[it->second];
}

std::string Package::contentType(std::string_view partName) const {
    const std::string folded = foldPartName(partName);
    const auto it = overrides_.find(folded);
    if (it != overrides_.end()) return it->second;
    const std::size_t slash = folded.rfind('/');
    const std::size_t dot = folded.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    const auto d = defaults_.find(folded.substr(dot + 1));
    return d == defaults_.end() ? std::string{} : d->second;
}

std::vector<Relationship> Package::relationships(std::string_view sourcePart) {
    std::vector<Relationship> list;
    const Member *rels = find(relationshipsPartOf(sourcePart));
    if (rels == nullptr) return list;
    std::vector<uint8_t> text;
    if (readXml(*rels, text) != ReadStatus::Ok) return list;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default)) return list;
    const pugi::xml_node root = doc.document_element();
    if (!elementIs(root, ns::kRelationships, "Relationships")) return list;
    for (const pugi::xml_node child : root.children()) {
        if (!elementIs(child, ns::kRelationships, "Relationship")) continue;
        Relationship r;
        r.id = attributeValue(child, {}, "Id");
        r.type = attributeValue(child, {}, "Type");
        r.external = equalsFolded(attributeValue(child, {}, "TargetMode"), "External");
        if (!r.external) r.target = resolveTarget(sourcePart, attributeValue(child, {}, "Target"));
        list.push_back(std::move(r));
    }
    return list;
}

ReadStatus Package::readXml(const Member &member, std::vector<uint8_t> &text) {
    return read(member, text, limits::kMaxXmlPart);
}

ReadStatus Package::read(const Member &member, std::vector<uint8_t> &out, uint64_t limit) {
    return readInto(member, out, std::min<uint64_t>(limit, limits::kMaxInflatedPerMember), true);
}

bool Package::readHead(const Member &member, uint8_t *dest, std::size_t n, std::size_t &got) {
    got = 0;
    std::vector<uint8_t> head;
    const ReadStatus status = readInto(member, head, n, false);
    if (status != ReadStatus::Ok) return false;
    std::copy(head.begin(), head.end(), dest);
    got = head.size();
    return true;
}

ReadStatus Package::readInto(const Member &member, std::vector<uint8_t> &out, uint64_t limit, bool whole) {
    out.clear();
    if (!archive_) return ReadStatus::Failed;
    if (budget_ == 0) {
        inflateLimitReached_ = true;
        return ReadStatus::InflateLimit;
    }
    zip_file_t *file = zip_fopen_index(archive_.get(), member.index, 0);
    if (file == nullptr) return ReadStatus::Failed;
    // The directory's size is only a hint (a hostile one may lie): the
    // buffer grows with what is really inflated, within the limits.
    try {
        out.reserve(static_cast<std::size_t>(std::min({member.size, limit, budget_})));
    } catch (const std::bad_alloc &) {
        zip_fclose(file);
        return ReadStatus::Failed;
    }
    ReadStatus status = ReadStatus::Ok;
    std::array<uint8_t, 65536> chunk;
    for (;;) {
        // One byte past the limit tells "exactly the limit" from "more".
        const uint64_t room = limit - out.size() + (whole ? 1 : 0);
        if (room == 0) break;
        const uint64_t want = std::min<uint64_t>({chunk.size(), room, budget_});
        if (want == 0) {
            inflateLimitReached_ = true;
            status = ReadStatus::InflateLimit;
            break;
        }
        const zip_int64_t n = zip_fread(file, chunk.data(), want);
        if (n < 0) {
            status = ReadStatus::Failed;
            break;
        }
        if (n == 0) break;
        budget_ -= static_cast<uint64_t>(n);
        if (out.size() + static_cast<uint64_t>(n) > limit) {
            status = ReadStatus::TooLarge;
            break;
        }
        try {
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        } catch (const std::bad_alloc &) {
            status = ReadStatus::Failed;
            break;
        }
    }
    zip_fclose(file);
    if (status != ReadStatus::Ok) out.clear();
    return status;
}

}  // namespace varnoq::package
