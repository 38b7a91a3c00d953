// Cleaned documents must stay documents. Every corpus document with a VBA
// project or an Excel 4.0 macro sheet is made "infected" by a signature
// derived from one of its modules (or sheets) with varnoq-sigtool derive,
// copied, cleaned in place through qz110122_0014, and checked: cleaned, same
// size, a rescan finds nothing, neither the engine's reader nor olefile
// reaches the project (or the macro sheet) any more, and LibreOffice turns
// the cleaned copy into the same text as the original.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "formats/excel/excel_workbook.h"
#include "engine/scan_job.h"
#include "platform/platform.h"
#include "testing/cfb_builder.h"
#include "testing/cfb_order.h"
#include "testing/corpus.h"
#include "tests/office/office_roundtrip.h"
#include "testing/run_command.h"
#include "varnoq/varnoq.h"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using varnoq::test::builtTool;
using varnoq::test::runCommand;
using varnoq::test::shellQuote;
using varnoq::test::office::convert;
using varnoq::test::office::expectations;
using varnoq::test::office::sameButMacroCells;

namespace {

// Debian's interpreter, where python3-olefile is installed (another python3
// may come first on PATH).
const std::string kPython = "/usr/bin/python3";

struct Candidate {
    std::string file;     // relative to the corpus
    std::string probe;    // "vba-stream" or "macro-sheet"
    std::string stream;   // span's stream path
    uint32_t bof = 0;     // macro sheet: its BOF position
    std::string ext;      // ".doc" / ".xls" (what LibreOffice converts)
    int index = 0;
    bool fromDir = false;  // its module is listed by the dir stream alone
};

// The spans of a document a scan would match, as varnoq-sigtool extract
// lists them; only the first of each kind we derive from is kept.
struct Found {
    bool isDocument = false;  // holds WordDocument, Workbook or Book at the root
    bool word = false;
    std::optional<std::pair<std::string, uint32_t>> module;  // stream path
    std::optional<std::pair<std::string, uint32_t>> sheet;   // stream path, BOF
    bool moduleFromDir = false;  // the module was listed by the dir stream alone (Office 2010 and later)
};

void lookInto(varnoq::ScanJob &job, Found &f);

Found look(const fs::path &p) {
    Found f;
    try {
        auto job = std::make_unique<varnoq::ScanJob>();
        if (job->document().openPath(p) != ENGINE_OK) return f;
        lookInto(*job, f);
    } catch (const std::exception &) {
        // A table out of range: the scan export reports ENGINE_E_EXCEPTION.
    }
    return f;
}
void lookInto(varnoq::ScanJob &job_, Found &f) {
    auto *job = &job_;
    for (const char16_t *name : {u"WordDocument", u"Workbook", u"Book"}) {
        if (job->document().findSibling(job->document().root()->child.get(), name) != nullptr) {
            f.isDocument = true;
            if (std::u16string_view(name) == u"WordDocument") f.word = true;
        }
    }
    job->spanObserver = [&](const varnoq::ProbeSpan &s) {
        if (!f.module && std::strcmp(s.probe, "vba-stream") == 0 && s.length >= 4) {
            f.module.emplace(nodePath(s.node), 0);
            f.moduleFromDir = s.origin != nullptr && std::strcmp(s.origin, "dir") == 0;
        }
        if (!f.sheet && std::strcmp(s.probe, "macro-sheet") == 0 && s.length >= 4)
            f.sheet.emplace(nodePath(s.node), static_cast<uint32_t>(s.node->size - s.length));
    };
    varnoq::SignatureDatabase empty;
    varnoq::ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    job->dispatch(empty, context);
}

// The _VBA_PROJECT stream beside a module stream.
std::string projectOf(const std::string &module) {
    const auto slash = module.rfind('/');
    return (slash == std::string::npos ? std::string() : module.substr(0, slash + 1)) + "_VBA_PROJECT";
}

int32_t scan(const fs::path &p, ScanResult &r) {
    std::memset(&r, 0, sizeof r);
    const std::u16string wide = varnoq::platform::toUtf16(p);
    return qz110122_0011(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0);
}

TEST(CleaningRoundTrip, CorpusDocumentsStayDocuments) {
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus";
    // CI installs both; elsewhere their absence only skips the round trip.
    const bool ci = std::getenv("CI") != nullptr;
    if (runCommand("command -v soffice").status != 0) {
        if (ci) FAIL() << "LibreOffice (soffice) is not installed";
        VARNOQ_SKIP_OR_FAIL() << "LibreOffice (soffice) is not installed";
    }
    if (runCommand(kPython + " -c 'import olefile'").status != 0) {
        if (ci) FAIL() << "python3-olefile is not installed";
        GTEST_SKIP() << "python3-olefile is not installed";
    }

    const fs::path work = fs::path(::testing::TempDir()) / ("roundtrip-" + std::to_string(::getpid()));
    fs::remove_all(work);
    for (const char *d : {"orig", "clean", "db", "src"}) fs::create_directories(work / d);
    const auto allowed = expectations();
    auto excused = [&](const std::string &file, const std::string &check) {
        auto it = allowed.find(file);
        return it != allowed.end() && it->second.count(check) != 0;
    };

    std::vector<Candidate> candidates;
    int notDocuments = 0, notDerivable = 0, withProjects = 0;
    for (const corpus::File &f : corpus::loadReference()) {
        if (!f.ole) continue;
        const bool listsModules = std::any_of(f.vbaModules.begin(), f.vbaModules.end(),
                                              [](const corpus::VbaModule &m) { return m.error.empty(); });
        const Found found = look(corpus::corpusDir() / f.file);
        if (!listsModules && !found.sheet) continue;
        ++withProjects;
        if (!found.isDocument) {
            ++notDocuments;  // a bare vbaProject.bin, a PowerPoint file: no Word/Excel document to clean
            continue;
        }
        Candidate c;
        c.file = f.file;
        c.ext = found.word ? ".doc" : ".xls";
        c.index = static_cast<int>(candidates.size());
        if (found.module) {
            c.probe = "vba-stream";
            c.stream = found.module->first;
            c.fromDir = found.moduleFromDir;
        } else if (found.sheet) {
            c.probe = "macro-sheet";
            c.stream = found.sheet->first;
            c.bof = found.sheet->second;
        } else {
            ++notDerivable;
            // Office 2010 and later projects too: their modules come from
            // the dir stream.
            if (!excused(f.file, "derive")) ADD_FAILURE() << f.file << ": no module to derive a signature from";
            continue;
        }
        candidates.push_back(c);
    }

    std::vector<std::string> failures;
    int cleaned = 0, cleanedFromDir = 0;
    std::vector<const Candidate *> cleanedOnes;
    for (const Candidate &c : candidates) {
        const fs::path orig = work / "orig" / (std::to_string(c.index) + c.ext);
        const fs::path copy = work / "clean" / (std::to_string(c.index) + c.ext);
        fs::copy_file(corpus::corpusDir() / c.file, orig, fs::copy_options::overwrite_existing);
        fs::copy_file(orig, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        const fs::path source = work / "src" / (std::to_string(c.index) + ".vsig");
        const fs::path db = work / "db" / std::to_string(c.index);
        const auto derived = runCommand(builtTool("varnoq-sigtool") + " derive " + shellQuote(orig) + " --probe " +
                                        c.probe + " --stream " + shellQuote(c.stream) +
                                        " --name Virus.MSOffice.CorpusTest > " + shellQuote(source) + " && " +
                                        builtTool("varnoq-sigtool") + " build " + shellQuote(source) + " -o " +
                                        shellQuote(db));
        if (derived.status != 0) {
            failures.push_back(c.file + ": derive/build failed");
            continue;
        }
        qz110122_0004();
        ASSERT_EQ(qz110122_0003(reinterpret_cast<const VarnoqChar16 *>(varnoq::platform::toUtf16(db).c_str())),
                  ENGINE_OK);
        const auto size = fs::file_size(copy);
        ScanResult r{};
        r.recordSize = sizeof r;
        const std::u16string wide = varnoq::platform::toUtf16(copy);
        const int32_t result = qz110122_0014(reinterpret_cast<const VarnoqChar16 *>(wide.c_str()), &r, 0);
        if (result != 0) {
            if (!excused(c.file, "cleaned")) failures.push_back(c.file + ": not cleaned");
            continue;
        }
        ++cleaned;
        if (c.fromDir) ++cleanedFromDir;
        cleanedOnes.push_back(&c);
        EXPECT_EQ(fs::file_size(copy), size) << c.file;
        // Every sibling tree keeps the MS-CFB order it had: readers that
        // search a tree by that order still find every entry.
        {
            auto orderOf = [](const fs::path &f) {
                std::set<std::string> problems;
                for (const auto &p : varnoq::test::cfbOrderProblems(varnoq::test::cfbDirectoryImage(varnoq::test::readFile(f))))
                    problems.insert(std::to_string(p.storage) + "/" + std::to_string(p.entry) + ": " + p.text);
                return problems;
            };
            const auto before = orderOf(orig), after = orderOf(copy);
            for (const auto &p : after)
                if (!before.count(p) && !excused(c.file, "order")) failures.push_back(c.file + ": sibling order broken: " + p);
        }
        ScanResult again{};
        EXPECT_EQ(scan(copy, again), ENGINE_OK);
        if (again.detected && !excused(c.file, "rescan")) failures.push_back(c.file + ": still detected after cleaning");
        // The engine's own reader no longer reaches the project or the sheet.
        auto job = std::make_unique<varnoq::ScanJob>();
        ASSERT_EQ(job->document().openPath(copy), ENGINE_OK) << c.file;
        if (c.probe == "vba-stream") {
            // The infected project's _VBA_PROJECT (beside the module); other
            // projects of the file (an embedded workbook's) are not infected.
            std::vector<varnoq::DirectoryNode *> projects;
            job->document().findAll(job->document().root(), u"_VBA_PROJECT", projects);
            const bool reached = std::any_of(projects.begin(), projects.end(), [&](auto *n) {
                return n->type == varnoq::EntryType::Stream && nodePath(n) == projectOf(c.stream);
            });
            if (reached && !excused(c.file, "reader")) failures.push_back(c.file + ": _VBA_PROJECT still reachable");
        } else {
            const Found after = look(copy);
            if (after.sheet && after.sheet->second == c.bof && !excused(c.file, "reader"))
                failures.push_back(c.file + ": macro sheet still listed");
        }
    }
    qz110122_0004();

    // olefile, as an independent reader, opens every cleaned copy and no
    // longer reaches any _VBA_PROJECT stream.
    std::string list = kPython + " " + shellQuote(fs::path(VARNOQ_SOURCE_DIR) / "tests/office/olefile_paths.py");
    for (const Candidate *c : cleanedOnes) list += " " + shellQuote(work / "clean" / (std::to_string(c->index) + c->ext));
    const auto listed = runCommand(list);
    std::istringstream lines(listed.out);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        const auto j = nlohmann::json::parse(line);
        const Candidate *c = i < cleanedOnes.size() ? cleanedOnes[i] : nullptr;
        if (c == nullptr) break;
        if (j.contains("error")) {
            if (!excused(c->file, "olefile")) failures.push_back(c->file + ": olefile cannot open it: " + j["error"].get<std::string>());
            continue;
        }
        if (c->probe != "vba-stream") continue;
        for (const auto &p : j["paths"]) {
            const std::string s = p.get<std::string>();
            if (s == projectOf(c->stream) && !excused(c->file, "olefile"))
                failures.push_back(c->file + ": olefile still reaches " + s);
        }
    }
    EXPECT_EQ(i, cleanedOnes.size()) << "olefile listed fewer files than were cleaned";

    // LibreOffice: same text from the original and the cleaned copy.
    for (const auto &e : fs::directory_iterator(work / "orig")) {
        bool wasCleaned = std::any_of(cleanedOnes.begin(), cleanedOnes.end(), [&](const Candidate *c) {
            return e.path().filename() == std::to_string(c->index) + c->ext;
        });
        if (!wasCleaned) fs::remove(e.path());
    }
    const auto before = convert(work / "orig", work / "text-orig", work / "profile");
    const auto after = convert(work / "clean", work / "text-clean", work / "profile");
    int converted = 0, same = 0, unconvertible = 0, macroCellDocs = 0, macroCells = 0;
    for (const Candidate *c : cleanedOnes) {
        const std::string key = std::to_string(c->index);
        auto b = before.find(key);
        if (b == before.end()) {
            ++unconvertible;  // LibreOffice cannot convert it even before cleaning (encrypted, damaged, ...)
            continue;
        }
        ++converted;
        auto a = after.find(key);
        if (a == after.end()) {
            if (!excused(c->file, "text")) failures.push_back(c->file + ": LibreOffice no longer opens the cleaned copy");
        } else if (a->second != b->second && sameButMacroCells(b->second, a->second, macroCells)) {
            ++macroCellDocs;
        } else if (a->second != b->second) {
            if (!excused(c->file, "text"))
                failures.push_back(c->file + ": LibreOffice text changed (" + key + c->ext + ")");
        } else {
            ++same;
        }
    }
    std::cout << "documents with a VBA project or macro sheet: " << withProjects << "; not Word/Excel documents: "
              << notDocuments << "; no module to derive from: " << notDerivable << "; tried: " << candidates.size()
              << "; cleaned: " << cleaned << " (" << cleanedFromDir
              << " with modules from the dir stream alone); LibreOffice converts: " << converted << " (cannot even before: "
              << unconvertible << "); same text after cleaning: " << same
              << "; same but for cells computed by a removed VBA function: " << macroCellDocs << " (" << macroCells
              << " cells)\n";
    for (const std::string &f : failures) ADD_FAILURE() << f;
    std::error_code ec;
    if (std::getenv("VARNOQ_KEEP_ROUNDTRIP") == nullptr) fs::remove_all(work, ec);
    else std::cout << "kept " << work << "\n";
}

}  // namespace
