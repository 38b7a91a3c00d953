// Cleaned packages must stay documents. Every corpus package with a VBA
// project is made "infected" by a signature derived from one of its module
// streams (varnoq-sigtool derive), copied, cleaned through qz110122_0014,
// and checked: cleaned, a rescan finds nothing, neither the package reader
// nor Python's zipfile finds a VBA part or a relationship to one, zipfile
// tests every member, and LibreOffice turns the cleaned copy into the same
// text as the original (workbooks as csv, documents as txt).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/package_scan.h"
#include "package/package_clean.h"
#include "package/package_reader.h"
#include "platform/platform.h"
#include "tests/office/office_roundtrip.h"
#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "testing/run_command.h"
#include "varnoq/varnoq.h"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using varnoq::test::builtTool;
using varnoq::test::runCommand;
using varnoq::test::shellQuote;

namespace {

const std::string kPython = "/usr/bin/python3";
const std::vector<std::string> kWordExtensions = {".docm", ".dotm", ".docx", ".dotx"};
const std::vector<std::string> kExcelExtensions = {".xlsm", ".xltm", ".xlam", ".xlsb", ".xlsx"};

// The first module stream the VBA probe matches, as "MEMBER!STREAM".
std::optional<std::string> firstModuleStream(const std::vector<uint8_t> &bytes) {
    varnoq::PackageScan scan;
    std::optional<std::string> first;
    scan.spanObserver = [&](const std::string &member, const varnoq::ProbeSpan &s) {
        if (!first && std::string_view(s.probe) == "vba-stream") first = member + "!" + varnoq::nodePath(s.node);
    };
    varnoq::SignatureDatabase empty;
    varnoq::ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    scan.run(empty, bytes.data(), bytes.size(), context);
    return first;
}

// What the package reader still finds of a VBA project.
std::vector<std::string> vbaLeft(const std::vector<uint8_t> &bytes) {
    std::vector<std::string> left;
    varnoq::package::Package pkg;
    if (pkg.open(bytes.data(), bytes.size()) != varnoq::package::OpenStatus::Ok) return {"not a package"};
    for (const varnoq::package::Member *m : varnoq::package::findMacroParts(pkg).vbaProjects) left.push_back(m->name);
    for (const varnoq::package::Member &m : pkg.members()) {
        if (!m.name.ends_with(".rels")) continue;
        std::string source = m.name;
        source.erase(source.size() - 5);
        const auto at = source.rfind("_rels/");
        if (at == std::string::npos) continue;
        source.erase(at, 6);
        for (const auto &r : pkg.relationships(source))
            if (varnoq::package::relationshipTypeIs(r.type, "vbaProject")) left.push_back(m.name + " -> " + r.target);
    }
    return left;
}

TEST(PackageCleaningRoundTrip, CorpusPackagesStayDocuments) {
    const fs::path dir = corpus::corpusDir();
    std::ifstream reference(dir / "reference-ooxml.jsonl");
    if (!reference) VARNOQ_SKIP_OR_FAIL() << "no corpus";
    const bool ci = std::getenv("CI") != nullptr;
    if (runCommand("command -v soffice").status != 0) {
        if (ci) FAIL() << "LibreOffice (soffice) is not installed";
        VARNOQ_SKIP_OR_FAIL() << "LibreOffice (soffice) is not installed";
    }

    const fs::path work = fs::path(::testing::TempDir()) / ("package-roundtrip-" + std::to_string(::getpid()));
    fs::remove_all(work);
    for (const char *d : {"orig", "clean", "db", "src"}) fs::create_directories(work / d);
    const auto allowed = varnoq::test::office::expectations();
    auto excused = [&](const std::string &file, const std::string &check) {
        auto it = allowed.find(file);
        return it != allowed.end() && it->second.count(check) != 0;
    };

    struct Cleaned {
        std::string file;
        std::string key;  // name in orig/ and clean/, without extension
        std::string ext;
    };
    std::vector<Cleaned> cleaned;
    std::vector<std::string> failures;
    int withProjects = 0, notDerivable = 0, index = 0;
    for (std::string line; std::getline(reference, line); ++index) {
        const auto record = nlohmann::json::parse(line);
        if (record["vba_modules"].empty()) continue;
        ++withProjects;
        const std::string file = record["file"];
        const std::vector<uint8_t> bytes = varnoq::test::readFile(dir / file);
        const auto stream = firstModuleStream(bytes);
        if (!stream) {
            ++notDerivable;
            if (!excused(file, "derive")) failures.push_back(file + ": no module stream to derive a signature from");
            continue;
        }
        std::string ext = fs::path(file).extension().string();
        for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string key = std::to_string(index);
        const fs::path orig = work / "orig" / (key + ext), copy = work / "clean" / (key + ext);
        fs::copy_file(dir / file, orig, fs::copy_options::overwrite_existing);
        fs::copy_file(orig, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        const fs::path source = work / "src" / (key + ".vsig"), db = work / "db" / key;
        const auto derived = runCommand(builtTool("varnoq-sigtool") + " derive " + shellQuote(orig) +
                                        " --probe vba-stream --stream " + shellQuote(*stream) +
                                        " --name Virus.MSOffice.CorpusTest > " + shellQuote(source) + " && " +
                                        builtTool("varnoq-sigtool") + " build " + shellQuote(source) + " -o " +
                                        shellQuote(db));
        if (derived.status != 0) {
            failures.push_back(file + ": derive/build failed for " + *stream);
            continue;
        }
        qz110122_0004();
        ASSERT_EQ(qz110122_0003(reinterpret_cast<const VarnoqChar16 *>(varnoq::platform::toUtf16(db).c_str())), ENGINE_OK);
        ScanResult r{};
        r.recordSize = sizeof r;
        const std::u16string wide = varnoq::platform::toUtf16(copy);
        if (qz110122_0014(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0) != 0) {
            if (!excused(file, "cleaned")) failures.push_back(file + ": not cleaned");
            continue;
        }
        ScanResult again{};
        EXPECT_EQ(qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &again, 0), ENGINE_OK);
        if (again.detected != 0 && !excused(file, "rescan")) failures.push_back(file + ": still detected after cleaning");
        for (const std::string &left : vbaLeft(varnoq::test::readFile(copy)))
            if (!excused(file, "reader")) failures.push_back(file + ": the package reader still finds " + left);
        cleaned.push_back({file, key, ext});
    }
    qz110122_0004();

    // Python's zipfile: every member tests good, no VBA part or reference left.
    std::string list = kPython + " " + shellQuote(fs::path(VARNOQ_SOURCE_DIR) / "tests/office/zip_paths.py");
    for (const Cleaned &c : cleaned) list += " " + shellQuote(work / "clean" / (c.key + c.ext));
    std::istringstream lines(runCommand(list).out);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line) && i < cleaned.size(); ++i) {
        const auto j = nlohmann::json::parse(line);
        const Cleaned &c = cleaned[i];
        if (j.contains("error")) {
            failures.push_back(c.file + ": zipfile cannot open it: " + j["error"].get<std::string>());
            continue;
        }
        if (!j["bad"].is_null()) failures.push_back(c.file + ": zipfile finds a bad member " + j["bad"].get<std::string>());
        for (const auto &v : j["vba"])
            if (!excused(c.file, "zipfile")) failures.push_back(c.file + ": zipfile still finds " + v.get<std::string>());
    }
    EXPECT_EQ(i, cleaned.size()) << "zipfile listed fewer files than were cleaned";

    // LibreOffice: same text from the original and the cleaned copy.
    for (const auto &e : fs::directory_iterator(work / "orig")) {
        const bool wasCleaned = std::any_of(cleaned.begin(), cleaned.end(),
                                            [&](const Cleaned &c) { return e.path().filename() == c.key + c.ext; });
        if (!wasCleaned) fs::remove(e.path());
    }
    namespace office = varnoq::test::office;
    const auto before = office::convert(work / "orig", work / "text-orig", work / "profile", kWordExtensions, kExcelExtensions);
    const auto after = office::convert(work / "clean", work / "text-clean", work / "profile", kWordExtensions, kExcelExtensions);
    int converted = 0, same = 0, unconvertible = 0, macroCellDocs = 0, macroCells = 0;
    for (const Cleaned &c : cleaned) {
        const auto b = before.find(c.key);
        if (b == before.end()) {
            ++unconvertible;  // LibreOffice converts it not even before cleaning (add-ins, presentations)
            continue;
        }
        ++converted;
        const auto a = after.find(c.key);
        if (a == after.end()) {
            if (!excused(c.file, "text")) failures.push_back(c.file + ": LibreOffice no longer opens the cleaned copy");
        } else if (a->second == b->second) {
            ++same;
        } else if (office::sameButMacroCells(b->second, a->second, macroCells, true)) {
            ++macroCellDocs;
        } else if (!excused(c.file, "text")) {
            failures.push_back(c.file + ": LibreOffice text changed (" + c.key + c.ext + ")");
        }
    }
    std::cout << "packages with a VBA project: " << withProjects
              << "; no module stream to derive from: " << notDerivable
              << "; cleaned: " << cleaned.size() << "; LibreOffice converts: " << converted
              << " (not converted: " << unconvertible << "); same text after cleaning: " << same
              << "; same but for cells computed by a removed VBA function: " << macroCellDocs << " (" << macroCells
              << " cells)\n";
    for (const std::string &f : failures) ADD_FAILURE() << f;
    std::error_code ec;
    if (std::getenv("VARNOQ_KEEP_ROUNDTRIP") == nullptr) fs::remove_all(work, ec);
    else std::cout << "kept " << work << "\n";
}

}  // namespace
