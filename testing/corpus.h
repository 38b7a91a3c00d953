// The corpus of real documents (../shared/corpus, read-only) and its
// reference.jsonl: one record per file, as independent readers see it
// (olefile for the directory and streams, olevba for VBA module sources,
// a zlib walk for PowerPoint's compressed storages). Tests read files in
// place; nothing from the corpus is ever copied into the repository.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace varnoq {
class CompoundFile;
}

namespace varnoq::test::corpus {

// One directory entry below the root: path "Storage/Sub/Stream", type 1
// storage or 2 stream; size and crc32 (8 lower-case hex digits) for streams.
struct Entry {
    std::string path;
    int type = 0;
    uint64_t size = 0;
    std::string crc32;
    bool operator==(const Entry &) const = default;
    bool operator<(const Entry &o) const {
        return std::tie(path, type, size, crc32) < std::tie(o.path, o.type, o.size, o.crc32);
    }
};

// One module olevba decompressed (error set when its extraction failed).
struct VbaModule {
    std::string project;  // path of the project storage, e.g. "Macros/"
    std::string stream;   // path of the module stream
    uint64_t textOffset = 0;
    uint64_t sourceLength = 0;
    std::string sourceCrc32;
    std::string error;
};

// One top-level 0x1011 record of a "PowerPoint Document" stream.
struct PptStorage {
    uint64_t recordOffset = 0;
    uint64_t inflatedLength = 0;
    std::string crc32;
    bool irregular = false;
};

struct File {
    std::string file;  // relative to the corpus folder
    uint64_t size = 0;
    std::string sha256;
    bool ole = false;             // starts with the compound-file signature
    std::string olefile;          // "ok", "error: ...", or empty (not tried)
    std::optional<uint32_t> sectorSize;
    std::vector<Entry> entries;   // olefile's listing (root excluded)
    bool hasVbaModules = false;   // the record has a vba_modules key
    std::vector<VbaModule> vbaModules;
    std::string olevba;           // olevba's error, if the record has one
    std::vector<PptStorage> pptStorages;
    nlohmann::json raw;           // the whole record

    bool oleOk() const { return olefile == "ok"; }
};

// The corpus folder: $VARNOQ_CORPUS_DIR, else the build's VARNOQ_CORPUS_DIR
// (a compile definition of every test binary). Empty when neither is set.
inline std::filesystem::path corpusDir() {
    if (const char *env = std::getenv("VARNOQ_CORPUS_DIR"); env != nullptr && *env != 0) return env;
#ifdef VARNOQ_CORPUS_DIR
    return VARNOQ_CORPUS_DIR;
#else
    return {};
#endif
}

// True when dir holds a readable reference.jsonl.
bool available(const std::filesystem::path &dir = corpusDir());
// Every record of dir/reference.jsonl, in file order. Throws
// std::runtime_error on a missing file or a malformed line.
std::vector<File> loadReference(const std::filesystem::path &dir = corpusDir());
File parseRecord(const nlohmann::json &record);

// zlib crc32 (initial value 0) as 8 lower-case hex digits.
std::string crc32Hex(const uint8_t *bytes, std::size_t count);

// UTF-16 (as directory names are) to UTF-8; unpaired surrogates become
// U+FFFD, as Python's "replace" decoding turns them.
std::string utf8(std::u16string_view text);

// The directory as the engine sees it, in the reference's terms: every node
// below the root in CompoundFile::listAll order, its path, type, and for
// streams the size and the crc32 of what readStream delivers for that size
// (fewer bytes when the chain ends early; see shortReads).
struct EngineListing {
    std::vector<Entry> entries;
    // The part olefile 0.46 lists: streams and storages whose every
    // ancestor below the root is a storage (its listdir skips entries of
    // other types and does not descend below them).
    std::vector<Entry> olefileView;
    std::vector<std::string> shortReads;  // paths whose read delivered less than the size
};
EngineListing listEngine(CompoundFile &file);

// Entries sorted by (path, type, size, crc32): the reference's order and the
// engine's differ, and paths can repeat, so listings compare as sorted lists.
std::vector<Entry> sorted(std::vector<Entry> entries);

// Human-readable differences between two sorted listings ("missing ...",
// "extra ..."), empty when they agree.
std::vector<std::string> differences(const std::vector<Entry> &expected, const std::vector<Entry> &actual);

}  // namespace varnoq::test::corpus
