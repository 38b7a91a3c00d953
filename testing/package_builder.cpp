/*
 * Collects named byte blocks and writes them as a ZIP archive held entirely in memory, with
 * helpers that produce the XML text of two package parts. Adding and removing only edits a list;
 * libzip first comes into play in build, which creates a growable buffer, registers the entries in
 * list order, closes the archive to write it and then reads the buffer back.
 */
#include "testing/package_builder.h"

#include <algorithm>
#include <stdexcept>
#include <zip.h>

namespace varnoq::test {

PackageBuilder &PackageBuilder::add(std::string name, std::vector<uint8_t> bytes, bool deflate) {
    entries_.push_back(Entry{std::move(name), std::move(bytes), deflate});
    return *this;
}

PackageBuilder &PackageBuilder::add(std::string name, std::string_view text, bool deflate) {
    return add(std::move(name), std::vector<uint8_t>(text.begin(), text.end()), deflate);
}

PackageBuilder &PackageBuilder::remove(std::string_view name) {
    // Removes every entry with this exact name; an unknown name changes nothing.
    std::erase_if(entries_, [&](const Entry &e) { return e.name == name; });
    return *this;
}

std::vector<uint8_t> PackageBuilder::build() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = source != nullptr ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) throw std::runtime_error("PackageBuilder: cannot open a memory archive");
    // zip_close gives up the archive's reference to the source, so an extra one is taken here to
    // keep the finished bytes readable afterwards.
    zip_source_keep(source);
    for (const Entry &e : entries_) {
        // The 0 leaves ownership with entries_: libzip neither copies nor frees the bytes, and
        // they must stay in place until zip_close has read them.
        zip_source_t *data = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
        // Without ZIP_FL_OVERWRITE a name added twice is refused, so duplicates that add accepted
        // make build throw here.
        const zip_int64_t index = data != nullptr ? zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) throw std::runtime_error("PackageBuilder: cannot add " + e.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("PackageBuilder: cannot write the archive");
    zip_stat_t st;
    zip_stat_init(&st);
    std::vector<uint8_t> out;
    // A failed open, stat or short read yields an empty vector, not an exception.
    if (zip_source_open(source) == 0 && zip_source_stat(source, &st) == 0) {
        out.resize(static_cast<std::size_t>(st.size));
        if (zip_source_read(source, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
        zip_source_close(source);
    }
    zip_source_free(source);
    return out;
}

namespace {

// Meant for double-quoted attribute values, where > and the apostrophe may stand as they are. Each
// input character is handled once, so the & of an inserted entity is not escaped again.
std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string contentTypesXml(const std::vector<std::pair<std::string, std::string>> &defaults,
                            const std::vector<std::pair<std::string, std::string>> &overrides, std::string_view prefix) {
    // With prefix "ct" the root becomes <ct:Types xmlns:ct=...>; an empty prefix gives <Types
    // xmlns=...>.
    const std::string p = prefix.empty() ? std::string() : std::string(prefix) + ":";
    const std::string xmlns = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<" + p + "Types " + xmlns +
                    "=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto &[ext, type] : defaults)
        x += "<" + p + "Default Extension=\"" + escape(ext) + "\" ContentType=\"" + escape(type) + "\"/>";
    for (const auto &[part, type] : overrides)
        x += "<" + p + "Override PartName=\"" + escape(part) + "\" ContentType=\"" + escape(type) + "\"/>";
    return x + "</" + p + "Types>";
}

std::string relationshipsXml(const std::vector<RelationshipEntry> &relationships) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const RelationshipEntry &r : relationships) {
        x += "<Relationship Id=\"" + escape(r.id) + "\" Type=\"" + escape(r.type) + "\" Target=\"" + escape(r.target) +
             "\"";
        // Internal is the default target mode, so the attribute is written for external targets
        // only.
        if (r.external) x += " TargetMode=\"External\"";
        x += "/>";
    }
    return x + "</Relationships>";
}

}  // namespace varnoq::test
