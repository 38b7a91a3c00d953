// varnoq-sigtool build SOURCE... -o DIR: compiles signature sources into
// DIR/qz100031.qzi and DIR/qz100031.qzr. Any error in any source: every
// error is reported with file and line, and nothing is written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tools/sigtool/command.h"
#include "tools/sigtool/key_options.h"
#include "tools/sigtool/sigsource.h"

namespace varnoq::sigtool {

namespace {

namespace fs = std::filesystem;

bool readText(const fs::path &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeBytes(const fs::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// Both files beside their final names first, then renamed: a failed write
// leaves no half database under the real names.
bool writeDatabase(const fs::path &dir, const sigfile::Images &images, std::string &error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    const fs::path index = dir / sigfile::kIndexFileName, signatures = dir / sigfile::kSignatureFileName;
    fs::path indexTmp = index, signaturesTmp = signatures;
    indexTmp += ".tmp";
    signaturesTmp += ".tmp";
    if (!writeBytes(indexTmp, images.index) || !writeBytes(signaturesTmp, images.signatures)) {
        fs::remove(indexTmp, ec);
        fs::remove(signaturesTmp, ec);
        error = "cannot write into " + dir.string();
        return false;
    }
    fs::rename(indexTmp, index, ec);
    if (!ec) fs::rename(signaturesTmp, signatures, ec);
    if (ec) {
        error = "cannot write into " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

int runBuild(const std::vector<std::string> &args) {
    CLI::App app{"Compiles signature sources into the index and signature files", "varnoq-sigtool build"};
    std::vector<std::string> sources;
    std::string outDir;
    KeyOptions keyOptions;
    app.add_option("sources", sources, "signature source files")->required();
    app.add_option("-o,--output", outDir, "folder that receives qz100031.qzi and qz100031.qzr")->required();
    keyOptions.add(app);
    if (const auto stop = parseArguments(app, args)) return *stop;
    const auto keys = keyOptions.resolve("build");
    if (!keys) return 2;

    std::vector<SourceEntry> entries;
    std::vector<SourceError> errors;
    for (const std::string &source : sources) {
        std::string text;
        if (!readText(source, text)) {
            errors.push_back({source, 0, "cannot read the file"});
            continue;
        }
        parseSource(text, source, entries, errors);
    }
    const std::size_t maxRecords = limits::kMaxSignatureBody / limits::kSignatureRecordSize;
    if (errors.empty() && entries.size() > maxRecords)
        errors.push_back({sources.back(), 0, "more than " + std::to_string(maxRecords) + " signatures"});
    if (!errors.empty()) {
        for (const SourceError &e : errors) std::fprintf(stderr, "%s\n", e.format().c_str());
        std::fprintf(stderr, "varnoq-sigtool build: %zu error(s); nothing written\n", errors.size());
        return 1;
    }

    std::vector<sigfile::Definition> definitions;
    definitions.reserve(entries.size());
    for (const SourceEntry &e : entries) definitions.push_back(e.definition);
    sigfile::Images images;
    if (!sigfile::encodeDatabase(definitions, *keys, images)) {
        std::fprintf(stderr, "varnoq-sigtool build: the record cipher cannot be set up (libgcrypt DES)\n");
        return 1;
    }
    std::string error;
    if (!writeDatabase(outDir, images, error)) {
        std::fprintf(stderr, "varnoq-sigtool build: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

const bool registered = registerCommand({"build", "build SOURCE... -o DIR [--key HEX] [--key-string TEXT]", runBuild});

}  // namespace

}  // namespace varnoq::sigtool
