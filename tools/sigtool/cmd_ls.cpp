// varnoq-sigtool ls FILE...: the directory of compound files as the
// engine's reader sees it, one JSON line per node below the root, in the
// reader's search order:
//   {"file": "doc.xls", "path": "Macros/VBA/Module1", "type": 2, "size": 1766, "crc32": "90e7b499"}
// path joins the names below the root with "/"; size is the entry's size
// field; crc32 (zlib, streams only) covers what CompoundFile::readStream
// delivers when asked for the whole size. When the chain ends early that is
// fewer bytes: the crc then covers what was delivered, and "read" gives
// their count. A file that does not open gives one line with the open's
// status: {"file": "x.txt", "status": "0x1000000C"}.
// Exit code 0 when every file opened, 1 when one did not, 2 for usage.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "tools/sigtool/command.h"
#include "varnoq/varnoq.h"

namespace varnoq::sigtool {

namespace {

// A size field no real document has is read only this far.
constexpr uint32_t kReadCap = 256u << 20;

std::string utf8(std::u16string_view text) { return varnoq::platform::toUtf8(text); }

std::string hex8(uint32_t v, bool upper) {
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", v);
    return text;
}

void emit(const nlohmann::ordered_json &line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Lists one file; false when it does not open.
bool listFile(const std::string &given) {
    CompoundFile file;
    int32_t status;
    try {
        status = file.openPath(platform::NativePath(given));
    } catch (const std::exception &) {
        // As the engine's exports report what escapes an open.
        status = ENGINE_E_EXCEPTION;
    }
    if (status != ENGINE_OK) {
        emit({{"file", given}, {"status", "0x" + hex8(static_cast<uint32_t>(status), true)}});
        return false;
    }
    std::vector<DirectoryNode *> nodes;
    file.listAll(file.root(), nodes);
    std::vector<uint8_t> bytes;
    for (const DirectoryNode *n : nodes) {
        if (n == file.root()) continue;
        std::string path = utf8(n->nameView());
        for (const DirectoryNode *p = n->parent; p != nullptr && p != file.root(); p = p->parent)
            path = utf8(p->nameView()) + "/" + path;
        nlohmann::ordered_json line = {{"file", given}, {"path", path}, {"type", static_cast<int>(n->type)}, {"size", n->size}};
        if (n->type == EntryType::Stream) {
            const uint32_t want = std::min(n->size, kReadCap);
            bytes.assign(want, 0);
            const uint32_t got = want ? file.readStream(n, 0, want, bytes.data()) : 0;
            uLong crc = ::crc32(0L, Z_NULL, 0);
            if (got) crc = ::crc32(crc, bytes.data(), got);
            line["crc32"] = hex8(static_cast<uint32_t>(crc), false);
            if (got < n->size) line["read"] = got;
        }
        emit(line);
    }
    return true;
}

int runLs(const std::vector<std::string> &args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fprintf(args.empty() ? stderr : stdout, "usage: varnoq-sigtool ls FILE...\n");
        return args.empty() ? 2 : 0;
    }
    bool allOpened = true;
    for (const std::string &given : args) allOpened = listFile(given) && allOpened;
    std::fflush(stdout);
    return allOpened ? 0 : 1;
}

const bool registered = registerCommand(
    {"ls", "ls FILE...   one JSON line per directory entry (path, type, size, crc32)", runLs});

}  // namespace

}  // namespace varnoq::sigtool
