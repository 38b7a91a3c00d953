// The module list of "_VBA_PROJECT" streams (performance cache).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cfb/compound_file.h"
#include "formats/vba/vba_project.h"
#include "platform/platform.h"
#include "testing/corpus.h"
#include "testing/vba_project_builder.h"
#include "tests/support/required.h"

namespace varnoq {
namespace {

using test::VbaModuleEntry;
using test::VbaProjectLayout;
using test::VbaReference;

std::vector<MacroRecord> parse(const std::vector<uint8_t> &s) {
    return parsePerformanceCache(s.data(), static_cast<uint32_t>(s.size()));
}

// The two modules differ in form: the first is plain, the second has the marker form and a nonzero
// extra count. Their offsets, 0x0123 and 0x00ABCDEF, read as other numbers in the wrong byte
// order, so a mix-up shows in the result.
VbaProjectLayout twoModules(bool bigEndian = false) {
    VbaProjectLayout l;
    l.bigEndian = bigEndian;
    // The fields, as the cases of ReferenceStrings use them: the text, whether a trailer follows,
    // the trailer's word, and which marker comes after it, 0 for none.
    l.references = {{std::string(test::kStdoleReference), true, 0, 1}};
    l.fillerWords = {0x0102, 0x0304};
    VbaModuleEntry a;
    a.name = u"ThisDocument";
    a.sourceOffset = 0x0123;
    VbaModuleEntry b;
    b.name = u"Module1";
    b.sourceOffset = 0x00ABCDEF;
    b.markerForm = true;
    b.extraCount = 3;
    l.modules = {a, b};
    return l;
}

// A failed ASSERT leaves only this function, and the calling test goes on. The size check has to
// be fatal because r[0] and r[1] are read next.
void expectTwoModules(const std::vector<MacroRecord> &r) {
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].name, u"ThisDocument");
    EXPECT_EQ(r[0].offset, 0x0123u);
    EXPECT_EQ(r[1].name, u"Module1");
    EXPECT_EQ(r[1].offset, 0x00ABCDEFu);
}

TEST(PerformanceCache, ModulesInBothByteOrders) {
    expectTwoModules(parse(test::buildVbaProjectStream(twoModules(false))));
    expectTwoModules(parse(test::buildVbaProjectStream(twoModules(true))));
}

TEST(PerformanceCache, ByteOrderFromTheVersion) {
    for (const auto &row : KnownVbaVersions) {
        SCOPED_TRACE(row.release);
        EXPECT_EQ(vbaVersionIsBigEndian(row.version), std::optional<bool>(row.bigEndian));
        auto l = twoModules(row.bigEndian);
        l.version = row.version;
        expectTwoModules(parse(test::buildVbaProjectStream(l)));
    }
    struct Case {
        uint32_t version;
        std::optional<bool> bigEndian;
    };
    for (const Case &c : {Case{0x01000077, false}, Case{0x0E000099, true}, Case{0x0200005E, std::nullopt},
                          Case{0x0000005E, std::nullopt}}) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(vbaVersionIsBigEndian(c.version), c.bigEndian);
        // Where no byte order is known the stream is still built, as little-endian, and is well
        // formed apart from its version; the parser must list nothing rather than guess.
        auto l = twoModules(c.bigEndian.value_or(false));
        l.version = c.version;
        const auto records = parse(test::buildVbaProjectStream(l));
        if (c.bigEndian) expectTwoModules(records);
        else EXPECT_TRUE(records.empty());
    }
    // A big-endian version over little-endian numbers reads nonsense counts.
    auto mixed = twoModules(false);
    mixed.version = 0x0E000064;
    EXPECT_TRUE(parse(test::buildVbaProjectStream(mixed)).empty());
}

TEST(PerformanceCache, HeaderChecks) {
    const auto good = test::buildVbaProjectStream(twoModules());
    // The header takes 34 bytes, so 33 is the longest prefix without a whole one.
    EXPECT_TRUE(parse(std::vector<uint8_t>(good.begin(), good.begin() + 33)).empty());
    auto swapped = good;
    std::swap(swapped[0], swapped[1]);  // 0x61 0xCC
    EXPECT_TRUE(parse(swapped).empty());
    EXPECT_TRUE(parsePerformanceCache(nullptr, 100).empty());
}

TEST(PerformanceCache, ModuleCountLimit) {
    struct Case {
        uint16_t declared;
        std::size_t expected;
    };
    // The count only bounds the loop; the name length 0 after the last
    // written module stops it.
    for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{10000, 2}, Case{10001, 0}, Case{0xFFFF, 0}}) {
        SCOPED_TRACE(c.declared);
        auto l = twoModules();
        l.declaredCount = c.declared;
        auto s = test::buildVbaProjectStream(l);
        s.insert(s.end(), 2, 0x00);
        EXPECT_EQ(parse(s).size(), c.expected);
    }
}

TEST(PerformanceCache, ModuleNames) {
    struct Case {
        const char *what;
        bool bigEndian;
        std::u16string name;
        std::string rawName;
        std::u16string expected;
    };
    // 40 characters, above the 32 that are kept. Little-endian streams store two bytes for each
    // character, big-endian ones a single byte, hence 80 and 40 bytes for the same name.
    const std::u16string forty = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 80 bytes as UTF-16
    // The raw names give their length explicitly, because a string built from the literal alone
    // would end at its first zero byte: "Mod\0xy" would lose the "xy" that the parser has to
    // ignore.
    const Case cases[] = {
        {"80 bytes little-endian keep 32 characters", false, forty, "", forty.substr(0, 32)},
        {"40 bytes big-endian keep 32 characters", true, forty, "", forty.substr(0, 32)},
        {"little-endian name ends at a zero character", false, u"", std::string("M\0o\0\0\0x\0", 8), u"Mo"},
        {"big-endian name ends at a zero byte", true, u"", std::string("Mod\0xy", 6), u"Mod"},
        {"odd little-endian length drops the half character", false, u"", std::string("A\0B", 3), u"A"},
        {"non-ASCII little-endian name", false, u"\u6A21\u5757", "", u"\u6A21\u5757"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VbaProjectLayout l;
        l.bigEndian = c.bigEndian;
        VbaModuleEntry m;
        m.name = c.name;
        m.rawName = c.rawName;
        m.streamName = u"S";
        m.sourceOffset = 5;
        l.modules = {m};
        const auto r = parse(test::buildVbaProjectStream(l));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].name, c.expected);
        // The offset lies behind the name, so reading 5 also shows that the parser passes over the
        // whole stored name: all 80 bytes of the first case, though it keeps just 64 of them.
        EXPECT_EQ(r[0].offset, 5u);
    }
}

TEST(PerformanceCache, MarkerPrecededByAnotherFfByte) {
    for (bool be : {false, true}) {
        auto l = twoModules(be);
        l.fillerWords = {0x0001};
        // The extra 0xFF can be taken for the marker's first byte; the search must still find the
        // real marker one byte later, or the modules behind it are lost.
        l.ffBeforeMarker = true;
        expectTwoModules(parse(test::buildVbaProjectStream(l)));
    }
}

TEST(PerformanceCache, SkipWordsWithByteCounts) {
    auto l = twoModules();
    // An odd count: skipping by 16-bit words would end one byte off, and what follows would be
    // misread. The second skip has the count 0, so there is nothing to pass over but the count
    // itself.
    l.skipA = std::vector<uint8_t>(37, 0x41);
    l.skipB = std::vector<uint8_t>(0, 0);
    expectTwoModules(parse(test::buildVbaProjectStream(l)));
}

TEST(PerformanceCache, ReferenceStrings) {
    const std::string g(test::kStdoleReference);
    const std::string h = "*\\H{F5078F18-C551-11D3-89B9-0000F81FE221}#6.0#0#msxml6.dll";
    const std::string c = "*\\CC:\\Program Files\\Common Files\\Normal.dot";
    const std::string d = "*\\D{0D452EE1-E08F-101A-852E-02608C4D0BB4}#2.0#0#FM20.DLL#Forms";
    struct Case {
        const char *what;
        std::vector<VbaReference> references;
    };
    // Each list must leave the same two modules readable. The last three hold text that is no
    // reference: it ends the walk over the references, not the parsing.
    const Case cases[] = {
        {"none", {}},
        {"first marker", {{g, true, 0, 1}}},
        {"second marker", {{h, true, 0, 2}}},
        {"no marker", {{c, true, 0, 0}}},
        {"0xFFFF word", {{d, true, 0xFFFF, 1}}},
        {"chained without trailer", {{g, false, 0, 0}, {h, true, 0, 1}, {c, false, 0, 0}, {d, true, 0, 0}}},
        {"all four with mixed markers", {{g, true, 0, 2}, {h, true, 0xFFFF, 0}, {c, true, 0, 1}, {d, true, 0, 2}}},
        {"a string without prefix ends the references", {{"abcdefgh", false, 0, 0}}},
        {"prefix compared exactly", {{"*\\g{lower}", false, 0, 0}}},
        {"a short string ends the references", {{"*\\", false, 0, 0}}},
    };
    for (bool be : {false, true}) {
        for (const auto &cs : cases) {
            SCOPED_TRACE(std::string(cs.what) + (be ? " big-endian" : ""));
            auto l = twoModules(be);
            l.references = cs.references;
            expectTwoModules(parse(test::buildVbaProjectStream(l)));
        }
    }
}

TEST(PerformanceCache, ReferencesThatEndTheData) {
    VbaProjectLayout l;
    l.references = {{std::string(test::kStdoleReference), true, 0, 1}};
    const auto full = test::buildVbaProjectStream(l);
    // The text starts after the 34-byte header and its own 2-byte length, and takes two bytes per
    // character. The 2-byte trailer word and 10 more bytes come next, so what follows them starts
    // at textEnd + 12.
    const std::size_t textEnd = 34 + 2 + 2 * test::kStdoleReference.size();
    // Cut inside the text, before the trailer word, inside the 10 bytes,
    // inside the marker: never a module, never a read outside.
    for (std::size_t cut : {std::size_t{35}, std::size_t{36}, textEnd - 1, textEnd, textEnd + 1, textEnd + 2,
                            textEnd + 11, textEnd + 12, textEnd + 25, textEnd + 32}) {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(parse(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))).empty());
    }
}

TEST(PerformanceCache, TruncatedModuleListKeepsCompletedModules) {
    auto l = twoModules();
    const auto full = test::buildVbaProjectStream(l);
    const auto all = parse(full);
    ASSERT_EQ(all.size(), 2u);
    std::size_t previous = 0;
    for (std::size_t n = 0; n <= full.size(); ++n) {
        // The copy holds just n bytes, so a read beyond them leaves the vector instead of quietly
        // finding the rest of `full`.
        const auto r = parse(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
        ASSERT_LE(r.size(), all.size());
        ASSERT_GE(r.size(), previous) << n;  // a longer prefix never loses a module
        for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].name, all[i].name);
        previous = r.size();
    }
    // The last module needs its whole source offset, not its 2 trailing bytes.
    EXPECT_EQ(parse(std::vector<uint8_t>(full.begin(), full.end() - 2)).size(), 2u);
    // One byte less cuts into the source offset of Module1 and leaves ThisDocument alone.
    EXPECT_EQ(parse(std::vector<uint8_t>(full.begin(), full.end() - 3)).size(), 1u);
}

// ---- against real projects --------------------------------------------------
// The cache's layout is undocumented, and the builder above writes it with
// the parser's own arithmetic, so the tests above show consistency only.
// Here the bytes come from the corpus: every "_VBA_PROJECT" stream of a
// real project must list the modules that olevba read from the project's
// documented dir stream (MS-OVBA 2.3.4.2.3.2: MODULESTREAMNAME and
// MODULEOFFSET, reference.jsonl "vba_modules"), with the same source
// offsets. A slip in the reference-string walk, the skips or the padding
// per module shows as a missing module or a wrong offset.

namespace {

struct CacheModule {
    std::string name;
    uint64_t offset = 0;
    bool operator<(const CacheModule &o) const { return std::tie(name, offset) < std::tie(o.name, o.offset); }
    bool operator==(const CacheModule &o) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of CacheModule; a failed comparison then prints Module1@837 instead of raw bytes.
void PrintTo(const CacheModule &m, std::ostream *out) { *out << m.name << "@" << m.offset; }

std::string show(const std::vector<CacheModule> &modules) {
    std::string s;
    for (const auto &m : modules) s += " " + m.name + "@" + std::to_string(m.offset);
    return s.empty() ? " (none)" : s;
}

// The stream at a '/'-separated path below the root, or null.
DirectoryNode *nodeAt(CompoundFile &file, const std::string &path) {
    std::vector<DirectoryNode *> nodes;
    file.listAll(file.root(), nodes);
    for (DirectoryNode *n : nodes) {
        // Builds the path from the leaf upwards: "_VBA_PROJECT" becomes "VBA/_VBA_PROJECT", then
        // "Macros/VBA/_VBA_PROJECT". The root's name is left out, as the paths to be found do not
        // include it.
        std::string p = test::corpus::utf8(n->nameView());
        for (const DirectoryNode *up = n->parent; up != nullptr && up != file.root(); up = up->parent)
            p = test::corpus::utf8(up->nameView()) + "/" + p;
        if (p == path && n->type == EntryType::Stream) return n;
    }
    return nullptr;
}

}  // namespace

TEST(PerformanceCache, CorpusProjectsListTheModulesOfTheirDirStreams) {
    namespace corpus = test::corpus;
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    int projects = 0, bigEndian = 0;
    for (const corpus::File &f : corpus::loadReference()) {
        if (!f.oleOk() || f.vbaModules.empty()) continue;
        // Modules by project: "<project>VBA/<module stream>".
        std::map<std::string, std::vector<CacheModule>> expected;
        for (const corpus::VbaModule &m : f.vbaModules) {
            const auto slash = m.stream.rfind('/');
            // For "Macros/VBA/Module1" the last slash is at 10 and the four characters from 7 are
            // "VBA/", which gives the key "Macros/VBA/" and the module "Module1". The check slash
            // < 3 comes first because slash - 3 would wrap around.
            if (slash == std::string::npos || slash < 3 || m.stream.compare(slash - 3, 4, "VBA/") != 0) continue;
            expected[m.stream.substr(0, slash + 1)].push_back({m.stream.substr(slash + 1), m.textOffset});
        }
        CompoundFile file;
        ASSERT_EQ(file.openPath(platform::NativePath(corpus::corpusDir() / f.file)), 0) << f.file;
        for (auto &[vbaFolder, modules] : expected) {
            SCOPED_TRACE(f.file + " " + vbaFolder);
            DirectoryNode *cache = nodeAt(file, vbaFolder + "_VBA_PROJECT");
            ASSERT_NE(cache, nullptr);
            std::vector<uint8_t> bytes(cache->size);
            ASSERT_EQ(file.readStream(cache, 0, cache->size, bytes.data()), cache->size);
            std::vector<CacheModule> listed;
            for (const MacroRecord &r : parse(bytes)) listed.push_back({test::corpus::utf8(r.name), r.offset});
            // The cache and the dir stream may list the modules in different orders; sorting both
            // leaves names, offsets and duplicates to compare.
            std::sort(modules.begin(), modules.end());
            std::sort(listed.begin(), listed.end());
            // Versions with top byte 0x02 or 0x03 (17 projects of the corpus)
            // are rejected as a whole: their modules come from the dir stream
            // alone.
            const uint32_t version = bytes.size() >= 6 ? le32(bytes.data() + 2) : 0;
            // The version sits in bytes 2 to 5 and is read as little-endian for each project,
            // since it is what decides the byte order of the other numbers. A project whose
            // version gives no order must list nothing and is not counted below.
            if (!vbaVersionIsBigEndian(version)) {
                EXPECT_TRUE(listed.empty()) << "cache:" << show(listed);
                continue;
            }
            if (*vbaVersionIsBigEndian(version)) ++bigEndian;
            // Not fatal, so the loop goes on and one run reports each project whose lists differ.
            EXPECT_EQ(listed, modules) << "cache:" << show(listed) << "\ndir stream:" << show(modules);
            ++projects;
        }
    }
    // 109 projects the cache describes, 5 of them Macintosh ones.
    EXPECT_GE(projects, 100);
    // Both counts have lower bounds so that the test cannot pass by skipping its projects, for
    // instance when the folder paths stop matching or versions are no longer recognized.
    EXPECT_GE(bigEndian, 1);
}

}  // namespace
}  // namespace varnoq
