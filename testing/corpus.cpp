/*
 * Loads the reference records of a document corpus and produces a comparable listing from the
 * engine. loadReference parses one JSON object per line through parseRecord, while listEngine
 * walks an open CompoundFile and builds the same Entry values, with sizes and checksums. To
 * compare the two, pass both lists through sorted and then to differences, which relies on that
 * order. Missing or mistyped text and number fields become empty strings or zero, but a line that
 * is not a JSON object throws.
 */
#include "testing/corpus.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "cfb/compound_file.h"

namespace varnoq::test::corpus {

namespace {

// 256 MiB, the most that is read from a single stream.
constexpr uint32_t kReadCap = 256u << 20;

std::string stringOr(const nlohmann::json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

uint64_t numberOr(const nlohmann::json &j, const char *key) {
    auto it = j.find(key);
    // Unsigned is tested first because the library also reports unsigned values as integers. A
    // negative value wraps to a large unsigned one, and a fraction counts as 0.
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>()
           : it != j.end() && it->is_number_integer() ? static_cast<uint64_t>(it->get<int64_t>())
                                                      : 0;
}

}  // namespace

bool available(const std::filesystem::path &dir) {
    if (dir.empty()) return false;
    std::ifstream in(dir / "reference.jsonl");
    return static_cast<bool>(in);
}

File parseRecord(const nlohmann::json &record) {
    File f;
    f.raw = record;
    f.file = stringOr(record, "file");
    f.size = numberOr(record, "size");
    f.sha256 = stringOr(record, "sha256");
    // Unlike the helpers above, value() falls back only when the key is absent; a value that is
    // not a boolean makes it throw.
    f.ole = record.value("ole", false);
    f.olefile = stringOr(record, "olefile");
    // Left unset when absent, so a missing sector size stays distinct from a recorded 0.
    if (auto it = record.find("sector_size"); it != record.end() && it->is_number())
        f.sectorSize = it->get<uint32_t>();
    if (auto it = record.find("entries"); it != record.end() && it->is_array()) {
        for (const auto &e : *it) {
            Entry entry;
            entry.path = stringOr(e, "path");
            entry.type = static_cast<int>(numberOr(e, "type"));
            entry.size = numberOr(e, "size");
            entry.crc32 = stringOr(e, "crc32");
            f.entries.push_back(std::move(entry));
        }
    }
    if (auto it = record.find("vba_modules"); it != record.end() && it->is_array()) {
        // Set even for an empty array, which tells a record with no modules from one that has no
        // such key.
        f.hasVbaModules = true;
        for (const auto &m : *it) {
            VbaModule module;
            module.project = stringOr(m, "project");
            module.stream = stringOr(m, "stream");
            module.textOffset = numberOr(m, "text_offset");
            module.sourceLength = numberOr(m, "source_len");
            module.sourceCrc32 = stringOr(m, "source_crc32");
            module.error = stringOr(m, "error");
            f.vbaModules.push_back(std::move(module));
        }
    }
    f.olevba = stringOr(record, "olevba");
    if (auto it = record.find("ppt_storages"); it != record.end() && it->is_array()) {
        for (const auto &p : *it) {
            PptStorage s;
            s.recordOffset = numberOr(p, "record_offset");
            s.inflatedLength = numberOr(p, "inflated_len");
            s.crc32 = stringOr(p, "crc32");
            s.irregular = p.value("irregular", false);
            f.pptStorages.push_back(std::move(s));
        }
    }
    return f;
}

std::vector<File> loadReference(const std::filesystem::path &dir) {
    std::ifstream in(dir / "reference.jsonl");
    if (!in) throw std::runtime_error("no reference.jsonl in " + dir.string());
    std::vector<File> files;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in the error matches the line in the file.
        ++number;
        if (line.empty()) continue;
        // With exceptions off, bad JSON comes back as a discarded value, and the error below can
        // name the line.
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object())
            throw std::runtime_error("reference.jsonl line " + std::to_string(number) + " is not a JSON object");
        files.push_back(parseRecord(record));
    }
    return files;
}

std::string crc32Hex(const uint8_t *bytes, std::size_t count) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (count > 0) {
        // zlib takes a 32-bit length, so large buffers go in pieces of at most 1 GiB. Passing the
        // running crc back in gives the same result as one call over everything.
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(count, 1u << 30));
        crc = ::crc32(crc, bytes, piece);
        bytes += piece;
        count -= piece;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xFFFFFFFFul));
    return text;
}

std::string utf8(std::u16string_view text) { return varnoq::platform::toUtf8(text); }

EngineListing listEngine(CompoundFile &file) {
    EngineListing listing;
    std::vector<DirectoryNode *> nodes;
    file.listAll(file.root(), nodes);
    std::vector<uint8_t> bytes;
    for (DirectoryNode *n : nodes) {
        if (n == file.root()) continue;
        std::string path = utf8(n->nameView());
        bool underStorages = true;
        // The path grows from the node upwards: "C", then "B/C", then "A/B/C". On the way it notes
        // whether each ancestor below the root is a storage.
        for (const DirectoryNode *p = n->parent; p != nullptr && p != file.root(); p = p->parent) {
            path = utf8(p->nameView()) + "/" + path;
            underStorages = underStorages && p->type == EntryType::Storage;
        }
        Entry e;
        e.path = path;
        e.type = static_cast<int>(n->type);
        if (n->type == EntryType::Stream) {
            e.size = n->size;
            // A size no real document has (the field is the file's word) is
            // read only as far as the cap.
            const uint32_t want = std::min<uint32_t>(n->size, kReadCap);
            bytes.assign(want, 0);
            const uint32_t got = want ? file.readStream(n, 0, want, bytes.data()) : 0;
            // A stream above the cap also lands here, because no more than the cap is asked for.
            if (got < n->size) listing.shortReads.push_back(path);
            // The checksum covers only the bytes delivered, so the rest of the zeroed buffer does
            // not affect it.
            e.crc32 = crc32Hex(bytes.data(), got);
        }
        // This copy has to be made before the entry is moved into the full listing.
        if (underStorages && (e.type == 1 || e.type == 2)) listing.olefileView.push_back(e);
        listing.entries.push_back(std::move(e));
    }
    return listing;
}

std::vector<Entry> sorted(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> differences(const std::vector<Entry> &expected, const std::vector<Entry> &actual) {
    auto show = [](const Entry &e) {
        std::string s = "\"" + e.path + "\" type " + std::to_string(e.type);
        if (e.type == 2) s += " size " + std::to_string(e.size) + " crc " + e.crc32;
        return s;
    };
    std::vector<Entry> missing, extra;
    // Both lists must already be sorted. Duplicates are counted: two equal entries expected and
    // one found gives one "missing". An entry whose size changed shows up twice, as missing and as
    // extra.
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::vector<std::string> out;
    for (const Entry &e : missing) out.push_back("missing " + show(e));
    for (const Entry &e : extra) out.push_back("extra " + show(e));
    return out;
}

}  // namespace varnoq::test::corpus
