// varnoq-sigtool dump DIR | INDEX SIGNATURES: prints every record back in
// the source format, each with its identifier; `build` of the output
// writes the same two files again.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/sigtool/command.h"
#include "tools/sigtool/key_options.h"
#include "tools/sigtool/sigsource.h"
#include "varnoq/varnoq.h"

namespace varnoq::sigtool {

namespace {

namespace fs = std::filesystem;

const char *statusText(int32_t status) {
    switch (status) {
    case ENGINE_E_DB_HEADER: return "a file is shorter than its 48-byte header";
    case ENGINE_E_FAILED: return "a file holds only its header";
    default: return "a body cannot be read, a file is of the wrong kind, the record counts differ, "
                    "or the record cipher cannot be set up";
    }
}

int runDump(const std::vector<std::string> &args) {
    CLI::App app{"Prints the records of the index and signature files as signature source", "varnoq-sigtool dump"};
    std::vector<std::string> paths;
    std::string outFile;
    KeyOptions keyOptions;
    app.add_option("paths", paths, "folder holding qz100031.qzi and qz100031.qzr, or the two files (index first)")
        ->required()
        ->expected(1, 2);
    app.add_option("-o,--output", outFile, "write the source here instead of to standard output");
    keyOptions.add(app);
    if (const auto stop = parseArguments(app, args)) return *stop;
    const auto keys = keyOptions.resolve("dump");
    if (!keys) return 2;

    fs::path index, signatures;
    if (paths.size() == 1) {
        index = fs::path(paths[0]) / sigfile::kIndexFileName;
        signatures = fs::path(paths[0]) / sigfile::kSignatureFileName;
    } else {
        index = paths[0];
        signatures = paths[1];
    }
    sigfile::ClearBodies bodies;
    bool opened = false;
    const int32_t status = sigfile::readFiles(index, signatures, *keys, bodies, opened);
    if (!opened) {
        std::fprintf(stderr, "varnoq-sigtool dump: cannot open %s or %s\n", index.string().c_str(),
                     signatures.string().c_str());
        return 1;
    }
    if (status != ENGINE_OK) {
        std::fprintf(stderr, "varnoq-sigtool dump: not a readable database (status 0x%08x: %s)\n",
                     static_cast<uint32_t>(status), statusText(status));
        return 1;
    }

    std::string text = "# varnoq-sigtool dump of " + index.string() + " and " + signatures.string() + "\n# " +
                       std::to_string(bodies.count) + " record(s); sub-signatures in raw form (pattern bytes are "
                       "not stored)\n";
    uint32_t unusual = 0;
    for (uint32_t i = 0; i < bodies.count; ++i) {
        bool uninterpreted = false;
        const sigfile::Definition d =
            sigfile::decodeRecords(bodies.indexRecord(i), bodies.signatureRecord(i), &uninterpreted);
        text += "\n";
        if (uninterpreted) {
            ++unusual;
            text += "# note: bytes the loader ignores are not zero in this record; build writes them as zero\n";
        }
        text += formatEntry(entryFromDefinition(d), i);
    }
    if (unusual != 0)
        std::fprintf(stderr, "varnoq-sigtool dump: %u record(s) have non-zero ignored bytes (see the notes)\n",
                     unusual);

    if (outFile.empty()) {
        std::cout << text;
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "varnoq-sigtool dump: cannot write %s\n", outFile.c_str());
        return 1;
    }
    return 0;
}

const bool registered =
    registerCommand({"dump", "dump DIR | INDEX SIGNATURES [-o FILE] [--key HEX] [--key-string TEXT]", runDump});

}  // namespace

}  // namespace varnoq::sigtool
