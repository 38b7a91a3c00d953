// The corpus's Office Open XML packages against reference-ooxml.jsonl
// (olevba's listing): every VBA module is found in its member with the same
// source bytes, or package_expectations.txt says why not; every package
// reads as one, and the shipped database finds nothing in them.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine/package_scan.h"
#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "varnoq/engine.hpp"
#include "tests/support/required.h"

namespace fs = std::filesystem;
namespace corpus = varnoq::test::corpus;
using namespace varnoq;

namespace {

// "FILE <TAB> MEMBER!STREAM or * <TAB> reason"
std::map<std::string, std::string> loadExpectations(std::set<std::string> &malformed) {
    std::map<std::string, std::string> out;
    std::ifstream in(fs::path(VARNOQ_SOURCE_DIR) / "tests/corpus/package_expectations.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        // Lines that do not fit go back to the caller, which turns them into test failures. They
        // are kept in a set, so identical bad lines are reported once.
        if (f.size() == 3 && !f[2].empty()) out[f[0] + "\t" + f[1]] = f[2];
        else malformed.insert(line);
    }
    return out;
}

TEST(CorpusPackages, ModulesAgreeWithTheReferenceAndNothingIsFound) {
    const fs::path dir = corpus::corpusDir();
    std::ifstream reference(dir / "reference-ooxml.jsonl");
    if (!reference) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << dir;
    std::set<std::string> malformed;
    const auto expected = loadExpectations(malformed);
    for (const std::string &line : malformed) ADD_FAILURE() << "expectation without three tab-separated fields: " << line;
    std::set<std::string> used;

    Engine engine;
    ASSERT_EQ(engine.loadFolder(fs::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    // This first pass is run only for the spans the observer sees, so it gets a database without
    // signatures. The shipped one is used by the engine's own scan at the end of each round.
    SignatureDatabase empty;
    int packages = 0, modules = 0, same = 0, excused = 0, sheets = 0, sheetsFound = 0;
    for (std::string line; std::getline(reference, line);) {
        const auto record = nlohmann::json::parse(line);
        const std::string file = record["file"];
        const std::vector<uint8_t> bytes = varnoq::test::readFile(dir / file);
        ++packages;

        // Every span the probes see, by member path and stream.
        std::set<std::tuple<std::string, std::string, uint32_t, std::string>> sources;
        std::set<std::string> sheetMembers;
        PackageScan scan;
        // The observer has to be in place before run() is called. It fills the two sets above by
        // reference and takes length and CRC during the call, so no pointer into the span is kept.
        scan.spanObserver = [&](const std::string &member, const ProbeSpan &s) {
            if (std::string_view(s.probe) == "vba-source")
                sources.emplace(member, nodePath(s.node), s.length, corpus::crc32Hex(s.bytes, s.length));
            if (std::string_view(s.probe) == "macro-sheet") sheetMembers.insert(member);
        };
        ScanContext context;
        char name[64] = {};
        context.nameOut = name;
        EXPECT_EQ(scan.run(empty, bytes.data(), bytes.size(), context), 0) << file << ": not read as a package";
        EXPECT_FALSE(scan.limitReached) << file;

        // The record is const, and operator[] on a const JSON object requires the key to exist, so
        // each reference line must carry "vba_modules" and "macrosheets", even if they are empty.
        for (const auto &m : record["vba_modules"]) {
            ++modules;
            const std::string member = m["member"], stream = m["stream"];
            // All four fields have to match together: the same source under another member or
            // stream name does not count.
            if (sources.count({member, stream, m["source_len"].get<uint32_t>(), m["source_crc32"].get<std::string>()})) {
                ++same;
                continue;
            }
            bool covered = false;
            // The exact entry, such as "a.xlsm", a tab and "xl/vbaProject.bin!VBA/Sheet1", is
            // tried before the file's "*". Stopping at the first hit leaves a redundant "*"
            // unused, so it is reported as stale unless another module needs it.
            for (const std::string &key : {file + "\t" + member + "!" + stream, file + "\t*"})
                if (expected.count(key)) {
                    used.insert(key);
                    covered = true;
                    break;
                }
            if (covered) ++excused;
            else ADD_FAILURE() << file << ": module " << member << "!" << stream << " not found with the reference's source";
        }
        for (const auto &s : record["macrosheets"]) {
            ++sheets;
            // The reference gives a macro sheet either as a plain string or as an object with a
            // "member" field. Expectations are not consulted for sheets, so a missing one always
            // fails.
            const std::string member = s.is_string() ? s.get<std::string>() : s.value("member", std::string());
            if (sheetMembers.count(member)) ++sheetsFound;
            else ADD_FAILURE() << file << ": macro sheet " << member << " not matched";
        }

        ScanResult r{};
        r.recordSize = sizeof r;
        ScanFileInfo info;
        // The second pass goes through the public engine, from the path instead of the bytes in
        // memory. It has no list of exceptions: a detection in any package is a failure.
        EXPECT_EQ(engine.scanFile(dir / file, r, 0, info), ENGINE_OK) << file;
        EXPECT_TRUE(info.package) << file;
        EXPECT_EQ(r.detected, 0) << file << ": " << r.virusName;
    }
    std::cout << "packages: " << packages << "; VBA modules: " << modules << ", same source: " << same
              << ", expected differences: " << excused << "; macro sheets: " << sheets << ", matched: " << sheetsFound
              << "\n";
    // Keys are marked as used only when a module failed to match, so an entry whose module now
    // agrees is left over and fails the test until it is removed.
    for (const auto &[key, reason] : expected)
        if (!used.count(key)) ADD_FAILURE() << "stale expectation (now agrees or is gone): " << key;
}

}  // namespace
