// The analysis parsers on the real documents of the corpus, against the
// independent readers of reference.jsonl: every VBA module source the
// reference lists must come out of the file's VBA projects (module list
// and source offsets from the performance cache and the dir stream) with
// the same length and CRC-32, and every embedded PowerPoint storage must
// inflate to the same bytes. Where the engine's own rules make it differ,
// tests/corpus/analysis_expectations.txt names the difference and why.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/powerpoint/powerpoint.h"
#include "formats/vba/vba_dir_stream.h"
#include "formats/vba/vba_project.h"
#include "engine/probes/probe_support.h"
#include "engine/scan_job.h"
#include "engine/limits.h"
#include "platform/platform.h"
#include "cfb/compound_file.h"
#include "tests/support/required.h"

namespace varnoq {
namespace {

// An unset or empty environment variable falls back to the macro of the same name fixed at build
// time, so one build can be pointed at another corpus directory.
std::string corpusDir() {
    const char *env = std::getenv("VARNOQ_CORPUS_DIR");
    return env && *env ? env : VARNOQ_CORPUS_DIR;
}

std::string hex8(uint32_t v) {
    // Eight digits and the terminating null. The result is compared as text with the CRCs in the
    // reference, so the zero padding and the lower case both count: 0x1a2b has to become
    // "00001a2b".
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

uint32_t crcOf(const uint8_t *p, uint32_t n) {
    return static_cast<uint32_t>(crc32(0L, p, n));
}

std::string utf8(std::u16string_view s) { return platform::fromUtf16(s).string(); }

// "storage/storage/stream", root excluded, as the reference names entries.
std::string pathOf(const DirectoryNode *node) {
    std::vector<std::string> parts;
    // The climb ends at the node that has no parent, which keeps the root's name out of the path.
    // Names are gathered leaf first, for example {"Module1", "VBA", "Macros"}, so the join below
    // runs backwards to give "Macros/VBA/Module1".
    for (const DirectoryNode *n = node; n != nullptr && n->parent != nullptr; n = n->parent)
        parts.push_back(utf8(n->nameView()));
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : "/") + *it;
    return out;
}

// Returns an empty vector for an empty stream and for a short read alike. A caller that must tell
// them apart compares the vector's size with node->size, as modulesOf does.
std::vector<uint8_t> readWhole(CompoundFile &cf, const DirectoryNode *node) {
    std::vector<uint8_t> bytes(node->size);
    if (node->size == 0 || cf.readStream(node, 0, node->size, bytes.data()) != node->size) return {};
    return bytes;
}

// The offset is where the compressed source starts in the module stream, while length and crc
// describe the text after decompression. The origin is the list that named the module.
struct Found {
    uint32_t offset, length, crc;
    ModuleOrigin origin;
};

// Every module source the file's "_VBA_PROJECT" streams lead to, by the
// module stream's path: the probe's own route through the file (the
// performance cache's modules, then the dir stream's). A module both
// lists at different offsets has a source at each.
std::map<std::string, std::vector<Found>> modulesOf(CompoundFile &cf) {
    std::map<std::string, std::vector<Found>> out;
    std::vector<DirectoryNode *> projects;
    cf.findAll(cf.root(), u"_VBA_PROJECT", projects);
    std::vector<ProjectModule> modules;
    for (DirectoryNode *project : projects) {
        probe::collectProjectModules(cf, project, modules);
        for (const ProjectModule &m : modules) {
            const MacroRecord &r = m.record;
            DirectoryNode *module = cf.findSibling(project, r.name);
            // A module skipped here or by the two checks below gets no entry, so the test later
            // reports it as "not found" unless an expectation covers it. An offset equal to the
            // stream size still passes.
            if (module == nullptr || module->type != EntryType::Stream || r.offset > module->size) continue;
            const auto bytes = readWhole(cf, module);
            if (bytes.size() != module->size) continue;
            auto text = decompressModuleSource(bytes.data(), module->size, r.offset);
            if (!text) continue;
            out[pathOf(module)].push_back({r.offset, text->length(), crcOf(text->data(), text->length()), m.origin});
        }
    }
    return out;
}

// Gives the inflated length and CRC-32 of each storage. The order of the pairs matters, because
// the test matches them to the reference's list by position; they follow the order of the
// documents found and, within each, the order the collector returns.
std::vector<std::pair<uint32_t, uint32_t>> storagesOf(CompoundFile &cf) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::vector<DirectoryNode *> documents;
    cf.findAll(cf.root(), u"PowerPoint Document", documents);
    for (DirectoryNode *d : documents) {
        if (d->type != EntryType::Stream) continue;
        const auto bytes = readWhole(cf, d);
        for (const ByteBuffer &s : collectPowerPointStorages(bytes.data(), static_cast<uint32_t>(bytes.size())))
            out.emplace_back(s.length(), crcOf(s.data(), s.length()));
    }
    return out;
}

// "vba|ppt <TAB> file <TAB> key (module stream path, record offset or *) <TAB> reason"
struct Expectations {
    std::map<std::string, std::string> reasons;  // kind \t file \t key -> reason
    std::set<std::string> used;

    // Tries the exact key first, then the file's "*" entry, and marks only the one that matched as
    // used. The test ends by reporting unused entries, so call this only once a difference has
    // been seen; asking about something that agrees would hide a stale entry.
    bool covers(const std::string &kind, const std::string &file, const std::string &key) {
        for (const std::string &k : {kind + "\t" + file + "\t" + key, kind + "\t" + file + "\t*"}) {
            if (reasons.count(k)) {
                used.insert(k);
                return true;
            }
        }
        return false;
    }
};

Expectations loadExpectations() {
    Expectations e;
    std::ifstream in(std::string(VARNOQ_SOURCE_DIR) + "/tests/corpus/analysis_expectations.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        // A trailing tab does not produce a fourth field, since getline yields nothing after the
        // last separator, so a line with its reason left blank is reported as malformed. When two
        // lines share kind, file and key, the later reason replaces the earlier one.
        if (f.size() == 4 && !f[3].empty()) e.reasons[f[0] + "\t" + f[1] + "\t" + f[2]] = f[3];
        else ADD_FAILURE() << "expectation without four tab-separated fields: " << line;
    }
    return e;
}

TEST(CorpusAnalysis, ModuleSourcesAndPowerPointStoragesAgreeWithTheReference) {
    std::ifstream reference(corpusDir() + "/reference.jsonl");
    if (!reference) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpusDir();
    Expectations expected = loadExpectations();

    std::size_t modules = 0, modulesSame = 0, modulesExpected = 0, offsetsDiffer = 0;
    std::map<std::string, std::size_t> modulesFrom;  // identical modules by the list that named them
    std::size_t storages = 0, storagesSame = 0, storagesExpected = 0;
    // Collected rather than reported on the spot, so that the summary is printed before the
    // individual failures.
    std::vector<std::string> unexplained;
    std::string line;
    while (std::getline(reference, line)) {
        const auto doc = nlohmann::json::parse(line);
        const std::string file = doc.value("file", "");
        const bool hasModules = doc.contains("vba_modules") && doc["vba_modules"].is_array();
        const bool hasStorages = doc.contains("ppt_storages") && doc["ppt_storages"].is_array();
        // An empty array still counts as a list: a file with "ppt_storages": [] is opened and
        // checked for storages the reference does not have.
        if (!hasModules && !hasStorages) continue;

        ScanJob job;
        CompoundFile &cf = job.document();
        int32_t opened = -1;
        // An exception counts as a failed open instead of ending the test. Both result containers
        // then stay empty, so each module or storage compared for this file becomes a difference
        // that needs an expectation.
        try {
            opened = cf.openPath(platform::NativePath(corpusDir() + "/" + file));
        } catch (const std::exception &) {
            opened = -1;
        }
        std::map<std::string, std::vector<Found>> found;
        std::vector<std::pair<uint32_t, uint32_t>> inflated;
        if (opened == 0) {
            found = modulesOf(cf);
            inflated = storagesOf(cf);
        }

        if (hasModules) {
            for (const auto &m : doc["vba_modules"]) {
                if (!m.contains("stream")) continue;  // the reference's own extraction failed
                ++modules;
                const std::string stream = m["stream"];
                const auto length = m["source_len"].get<uint32_t>();
                const std::string crc = m["source_crc32"];
                auto it = found.find(stream);
                const Found *same = nullptr;
                // Any source recorded for the path may match, and the first that does wins. With
                // sources of 1200 and 1350 bytes and a reference length of 1350, the second is
                // taken if its CRC agrees too.
                if (it != found.end())
                    for (const Found &f : it->second)
                        if (same == nullptr && f.length == length && hex8(f.crc) == crc) same = &f;
                if (same != nullptr) {
                    ++modulesSame;
                    ++modulesFrom[moduleOriginName(same->origin)];
                    // Another offset with identical text is not a failure; it is only counted for
                    // the summary.
                    if (same->offset != m["text_offset"].get<uint32_t>()) ++offsetsDiffer;
                } else if (expected.covers("vba", file, stream)) {
                    ++modulesExpected;
                } else {
                    // Paths enter the map only together with a source, so front() exists whenever
                    // the path was found. If there are several sources, the message shows just the
                    // first.
                    unexplained.push_back("vba\t" + file + "\t" + stream + "\t" +
                                          (it == found.end() ? "not found"
                                                             : "got " + std::to_string(it->second.front().length) + " " +
                                                                   hex8(it->second.front().crc)) +
                                          ", reference " + std::to_string(length) + " " + crc);
                }
            }
        }
        if (hasStorages) {
            const auto &list = doc["ppt_storages"];
            bool irregular = false;
            for (std::size_t i = 0; i < list.size(); ++i) {
                ++storages;
                const auto &s = list[i];
                // Once set, the flag stays set for the rest of the list. It affects only the check
                // for extra storages after the loop; the listed ones are still compared one by
                // one.
                irregular = irregular || s.value("irregular", false);
                // The record offset in decimal is the key that the third field of a "ppt"
                // expectation has to spell, so offset 0x800 is written 2048.
                const std::string key = std::to_string(s["record_offset"].get<uint32_t>());
                // Entry i is compared with inflated storage i, and the bounds test must come first
                // because the engine may have found fewer. One storage missing in the middle
                // shifts those after it, so a single gap can appear as several differences.
                const bool same = i < inflated.size() && inflated[i].first == s["inflated_len"].get<uint32_t>() &&
                                  hex8(inflated[i].second) == s["crc32"].get<std::string>();
                if (same) ++storagesSame;
                else if (expected.covers("ppt", file, key)) ++storagesExpected;
                else unexplained.push_back("ppt\t" + file + "\t" + key + "\tstorage " + std::to_string(i) + " differs");
            }
            // Without an irregular record the reference saw every storage;
            // after one, what follows depends on the input chunking.
            if (!irregular && inflated.size() > list.size() && !expected.covers("ppt", file, "extra"))
                unexplained.push_back("ppt\t" + file + "\textra\t" + std::to_string(inflated.size() - list.size()) +
                                      " storages the reference does not list");
        }
    }

    std::cout << "[ corpus   ] module sources: " << modules << " listed, " << modulesSame << " identical ("
              << offsetsDiffer << " at another source offset; " << modulesFrom["cache"] << " named by the cache, "
              << modulesFrom["dir"] << " by the dir stream alone), " << modulesExpected << " expected differences\n"
              << "[ corpus   ] PowerPoint storages: " << storages << " listed, " << storagesSame << " identical, "
              << storagesExpected << " expected differences\n";
    for (const auto &u : unexplained) ADD_FAILURE() << "unexplained difference: " << u;
    // An entry remains unused when what it names now agrees, but also when its file is absent from
    // the reference, so a reduced corpus fails here too.
    for (const auto &[key, reason] : expected.reasons)
        if (!expected.used.count(key)) ADD_FAILURE() << "stale expectation (now agrees or is gone): " << key;
}

}  // namespace
}  // namespace varnoq
