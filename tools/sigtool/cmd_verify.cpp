// varnoq-sigtool verify DIR: the state of a signature database, one line
// per file and one for the whole:
//   qz100031.qzi: 2 records, body check 1a2b3c4d: ok
//   qz100031.qzr: 2 records, no body check (an older file)
//   database: loads, 2 signatures
// A body that does not match its header's check value is reported as
// damaged; such a database is refused by the engine. Exit code 0 when the
// database loads, 1 when it is damaged or does not load, 2 for usage.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/signatures/signature_format.h"
#include "tools/sigtool/command.h"
#include "tools/sigtool/key_options.h"
#include "varnoq/varnoq.h"

namespace varnoq::sigtool {

namespace {

bool reportFile(const std::filesystem::path &path, const char *name) {
    const sigfile::FileCheck check = sigfile::checkFile(path);
    if (!check.readable) {
        std::printf("%s: cannot be read, or shorter than its header\n", name);
        return false;
    }
    std::printf("%s: %llu records, ", name, static_cast<unsigned long long>(check.records));
    if (check.stored == 0) {
        std::printf("no body check (an older file)\n");
    } else if (check.holds()) {
        std::printf("body check %08x: ok\n", check.stored);
    } else {
        std::printf("body check %08x, body %08x: damaged\n", check.stored, check.computed);
    }
    return check.holds();
}

int runVerify(const std::vector<std::string> &args) {
    CLI::App app{"Reports whether a signature database is intact and loads", "varnoq-sigtool verify"};
    std::string dir;
    KeyOptions keyOptions;
    app.add_option("DIR", dir, "folder holding qz100031.qzi and qz100031.qzr")->required();
    keyOptions.add(app);
    if (const auto stop = parseArguments(app, args)) return *stop;
    const auto keys = keyOptions.resolve("verify");
    if (!keys) return 2;

    const std::filesystem::path folder(dir);
    bool intact = reportFile(folder / sigfile::kIndexFileName, sigfile::kIndexFileName);
    intact = reportFile(folder / sigfile::kSignatureFileName, sigfile::kSignatureFileName) && intact;
    sigfile::ClearBodies bodies;
    bool opened = false;
    const int32_t status = sigfile::readFiles(folder / sigfile::kIndexFileName, folder / sigfile::kSignatureFileName,
                                              *keys, bodies, opened);
    if (!opened) {
        std::printf("database: not found\n");
        return 1;
    }
    if (status != ENGINE_OK) {
        std::printf("database: refused (status 0x%08X)\n", static_cast<unsigned>(status));
        return 1;
    }
    std::printf("database: loads, %u signatures\n", bodies.count);
    return intact ? 0 : 1;
}

const bool registered =
    registerCommand({"verify", "verify DIR [--key HEX] [--key-string TEXT]   whether a database is intact", runVerify});

}  // namespace

}  // namespace varnoq::sigtool
