// One input built to be slow for each bound the engine applies, and what
// the engine takes on it: wall time and peak resident memory of a fresh
// process that loads a database (one non-matching pattern per group, slack
// 65,535, like the shipped one) and scans the input, or calls the one
// function the bound belongs to. Where the largest input the bounds allow
// would run for hours, a smaller count is measured and the figure for the
// largest is extrapolated linearly (marked "est.").
//
//   varnoq-bench-limits              all cases, a table on stdout
//   varnoq-bench-limits NAME...      the cases whose names start so
//   varnoq-bench-limits --usage PATH...
//                                    the share of its work budget each
//                                    file under the paths uses (the most
//                                    first), and the files cut short
//
// Run it in an optimised build without sanitizers.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signatures/macro_heuristics.h"
#include "formats/vba/vba_project.h"
#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_match.h"
#include "engine/signatures/signature_format.h"
#include "testing/cfb_builder.h"
#include "testing/ovba_compressor.h"
#include "testing/ppt_builder.h"
#include "testing/vba_project_builder.h"
#include "testing/word_macro_builder.h"
#include "varnoq/engine.hpp"

// Runs each case in two further processes of this same program, so that building the input does
// not count in the figures. main starts again() with --prepare, which writes the file "input" into
// a shared folder, then with --run, which times the work and prints one line that main parses
// back. Both children rebuild the list from cases(), so a case's name and the folder are all they
// are passed. A case without its own run function goes to scanInput, which leaves its status in
// g_status for runOne to print. With --usage, one engine scans the given files in this process
// instead.
extern char **environ;

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the database of the scans ----

sigfile::Images patternDatabase(std::size_t extra = 0) {
    std::vector<sigfile::Definition> all;
    for (uint8_t g = 0; g < limits::kSignatureGroups; ++g) {
        sigfile::Definition d;
        d.category = 45;
        d.platform = 14;
        d.nameText = "Limits" + std::to_string(g);
        d.group = g;
        const std::string pattern = "VARNOQ-LIMITS-BENCH-PATTERN-NEVER-FOUND-" + std::to_string(g);
        // Offset 0 with the full slack of 65,535: the pattern may start anywhere in the widest
        // window, so a scan cannot settle the search at one position.
        d.subs[0] = sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>(pattern.data()), pattern.size(), 0, 0xFFFF);
        all.push_back(d);
    }
    // At step i the list holds kSignatureGroups + i entries, more than i, so the modulo yields i
    // itself: entry i is copied, and the copies run through the groups in the same order over and
    // over. Pushing an element of the vector onto itself is allowed even when the vector
    // reallocates.
    for (std::size_t i = 0; i < extra; ++i) all.push_back(all[i % all.size()]);
    sigfile::Images images;
    // Aborting ends a child by a signal, which again() reports as no result, so main prints
    // "failed" for the case rather than a misleading time.
    if (!sigfile::encodeDatabase(all, sigfile::Keys{}, images)) std::abort();
    return images;
}

// ---- building blocks of the inputs ----

Bytes textBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Takes the remainder directly instead of using a distribution: the output of mt19937 is fixed
    // by the standard, so a seed gives the same letters with every standard library.
    for (auto &c : b) c = static_cast<uint8_t>('a' + rng() % 26);
    return b;
}

// _VBA_PROJECT listing `count` modules, all named `name`, the source of
// record k at offset + k * step.
Bytes projectListing(uint32_t count, const std::u16string &name, uint32_t offset, uint32_t step = 0) {
    VbaProjectLayout layout;
    layout.references.push_back(VbaReference{std::string(kStdoleReference)});
    VbaModuleEntry entry;
    entry.name = name;
    for (uint32_t k = 0; k < count; ++k) {
        // With step 0 every record points at the same source; with step 6 and offset 64, record 2
        // points at 76, two 6-byte chunks further on.
        entry.sourceOffset = offset + k * step;
        layout.modules.push_back(entry);
    }
    return buildVbaProjectStream(layout);
}

// A module stream whose source decompresses to `chunks` x 4,096 bytes:
// each chunk is one literal and one copy token (6 bytes, MS-OVBA 2.4.1.3.19.1).
ModuleStream maximalModule(uint32_t chunks) {
    OvbaTokenWriter w;
    for (uint32_t i = 0; i < chunks; ++i) {
        w.beginChunk();
        w.literal('A');
        // Distance 1 repeats the byte just written, so the literal and this copy give 1 + 4,095 =
        // 4,096 bytes of 'A', a full chunk. With 65,535 chunks, 393,210 bytes of chunks grow to
        // 268,431,360, one chunk short of 256 MiB.
        w.copy(1, 4095);
        w.endChunk();
    }
    ModuleStream m;
    m.bytes.assign(64, 0);  // stands in for the compiled part
    // Must equal the length of the zero prefix above, because the compressed container is appended
    // right behind it.
    m.sourceOffset = 64;
    const Bytes container = w.finish();
    m.bytes.insert(m.bytes.end(), container.begin(), container.end());
    return m;
}

// Siblings in one chain of left links (the deepest is found last), under
// the root: the worst shape for every search of a sibling tree.
void degenerateSiblings(CfbBuilder &b, const std::vector<CfbBuilder::EntryId> &chain) {
    // Entry ids serve directly as directory indexes here. The chain must not be empty, as its
    // front is read without a test.
    b.overrides(b.root()).child = static_cast<uint32_t>(chain.front());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EntryOverrides &o = b.overrides(chain[i]);
        o.right = cfb::kNoStream;
        // For a chain of 5, 6, 7 the root's child is 5, 5 links to 6, 6 to 7, and 7 ends with
        // kNoStream. The tree is then as deep as it has entries.
        o.left = i + 1 < chain.size() ? static_cast<uint32_t>(chain[i + 1]) : cfb::kNoStream;
    }
}

// Points each entry of `more` at the chain of `first`, with its size: a
// second build() writes them so.
void shareChain(CfbBuilder &b, CfbBuilder::EntryId first, const std::vector<CfbBuilder::EntryId> &more) {
    // The start sector of `first` is known only once a build has laid out the sectors. Add every
    // entry and stream before calling this: one added later could move the sectors and leave the
    // copied start number pointing elsewhere.
    b.build();
    for (auto id : more) {
        b.overrides(id).start = b.built().entrySectors[static_cast<std::size_t>(first)].front();
        // Replaces the size of the entry's own few bytes, so that a reader following the entry
        // takes in the whole of the shared chain.
        b.overrides(id).size = static_cast<uint32_t>(b.bytes(first).size());
    }
}

// A project of `records` records naming the maximal module, record k
// decoding it from chunk k on (each chunk is 6 bytes).
Bytes laterChunksDocument(uint32_t records) {
    ModuleStream m = maximalModule(65535);
    CfbBuilder b;
    auto vba = b.addStorage(b.root(), u"VBA");
    // Step 6 matches the size of one chunk. Even record 9,999 of the largest variant still has
    // 65,535 - 9,999 = 55,536 chunks ahead of it.
    b.addStream(vba, u"_VBA_PROJECT", projectListing(records, u"Module1", m.sourceOffset, 6));
    b.addStream(vba, u"Module1", m.bytes);
    return b.build();
}

// A "PowerPoint Document" stream of one storage inflating to 256 MiB - 1.
Bytes maximalStorageStream() {
    PptBuilder p;
    // Zeros deflate about a thousandfold, so a storage of some 260 KB inflates to one byte below
    // the 256 MiB cap and is not turned away for its size.
    p.storage(Bytes((256u << 20) - 1, 0), 9);
    return p.bytes();
}

// ---- the cases ----

struct Case {
    // Has to be unique: runOne takes the first case with an equal name. It also is what the
    // prefixes on the command line are compared with.
    std::string name;
    // Text for the last column of the table only; no code reads a limit from it.
    std::string bound;
    // Writes the input (when the case scans a file) into dir.
    std::function<void(const fs::path &dir)> prepare;
    // In the measuring process: the work itself (default: scan dir/input).
    std::function<void(const fs::path &dir)> run;
    double extrapolate = 1.0;  // figure for the largest input = measured x this
};

// Shared by scanInput and usage(), so both scan against the same database.
void loadPatterns(Engine &engine) {
    const sigfile::Images db = patternDatabase();
    if (loadFromMemory(engine, db.index.data(), db.index.size(), db.signatures.data(), db.signatures.size()) != ENGINE_OK)
        std::abort();
}

// The status of the last scan, for the table.
int32_t g_status = ENGINE_OK;

// runOne times this whole function, so building and loading the small pattern database is part of
// every scan's figure.
void scanInput(const fs::path &dir) {
    Engine engine;
    loadPatterns(engine);
    ScanResult r{};
    r.recordSize = sizeof r;
    g_status = engine.scanFile(dir / "input", r, 0);
    // Goes to stderr because stdout is the pipe on which main expects nothing but the line of
    // figures.
    std::fprintf(stderr, "status %x detected %d\n", static_cast<unsigned>(g_status), r.detected);
}

// Every case writes to this one name, which is also where scanInput reads and where main looks for
// the file size.
void save(const fs::path &dir, const Bytes &b) { writeFile(dir / "input", b); }

Case scanCase(std::string name, std::string bound, std::function<void(const fs::path &)> prepare,
              double extrapolate = 1.0) {
    // The null run function is what makes runOne fall back to scanInput.
    return Case{std::move(name), std::move(bound), std::move(prepare), nullptr, extrapolate};
}
Case directCase(std::string name, std::string bound, std::function<void(const fs::path &)> run) {
    // With no prepare function the --prepare child succeeds without writing a file, and the table
    // shows "-" for its size. Whatever run builds for itself counts in the time and the peak
    // memory.
    return Case{std::move(name), std::move(bound), nullptr, std::move(run), 1.0};
}

// "S00000", "S00001", ...: distinct names of one length.
std::u16string numbered(char16_t letter, int i) {
    std::u16string name(6, u'0');
    name[0] = letter;
    // Fills the digits from the right and stops before index 0, which holds the letter: 42 with
    // 'S' gives "S00042". Five digits keep the names distinct up to 99,999.
    for (std::size_t k = 5; k >= 1; --k, i /= 10) name[k] = static_cast<char16_t>(u'0' + i % 10);
    return name;
}

// Called in the parent and again in each child. The lambdas hold all the heavy work, so making the
// list costs little and builds no input.
std::vector<Case> cases() {
    std::vector<Case> all;

    all.push_back(scanCase("directory-chain-10000", "directory chain cut at 10,000 sectors (40,000 entry slots)",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       b.addPatternStream(b.root(), u"WordDocument", 2000, 1);
                       // The root and the one stream fit in the first sector of four 128-byte
                       // entries; 9,999 more make 10,000 sectors, or 40,000 slots.
                       b.layout().extraDirectorySectors = 9999;
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("directory-chain-30000", "a 30,000-sector directory chain: read up to the cut",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       b.addPatternStream(b.root(), u"WordDocument", 2000, 1);
                       b.layout().extraDirectorySectors = 29999;
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("entries-10000", "10,000 directory entries, one degenerate sibling chain",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       std::vector<CfbBuilder::EntryId> chain;
                       // 9,999 streams and the root entry make the 10,000 entries.
                       for (int i = 0; i < 9999; ++i) {
                           chain.push_back(b.addStream(b.root(), numbered(u'S', i), Bytes(8, 1)));
                       }
                       b.build();
                       degenerateSiblings(b, chain);
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("sector-chain-142800", "a 142,800-sector chain: near the most 1,125 FAT sectors (8 DIFAT) address",
                   [](const fs::path &dir) {
                       // The header lists 109 FAT sectors and 8 DIFAT sectors list 127 each, 1,125
                       // together. At 128 numbers per sector they address 144,000 sectors, which
                       // leaves 1,200 for the FAT, the DIFAT and the directory beside the 142,800
                       // of the stream.
                       CfbBuilder b;
                       // Reversed order: no two sector reads coalesce.
                       b.addPatternStream(b.root(), u"WordDocument", 142800u * 512u, 3, placed(Placement::Reversed));
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("modules-10000x64k", "10,000 module records naming one 64 KiB module",
                   [](const fs::path &dir) {
                       const Bytes text = textBytes(62000, 7);
                       ModuleStream m = buildModuleStream(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()), 64);
                       CfbBuilder b;
                       auto vba = b.addStorage(b.root(), u"VBA");
                       // No step is passed, so all 10,000 records name the same 62,000 bytes of
                       // text, 620 MB if each record is decoded afresh.
                       b.addStream(vba, u"_VBA_PROJECT", projectListing(10000, u"Module1", m.sourceOffset));
                       b.addStream(vba, u"Module1", m.bytes);
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("modules-10000-deep", "10,000 module records, each found last among 9,997 siblings",
                   [](const fs::path &dir) {
                       ModuleStream m = buildModuleStream("Attribute VB_Name = \"Module1\"\r\n", 64);
                       CfbBuilder b;
                       std::vector<CfbBuilder::EntryId> chain;
                       chain.push_back(b.addStream(b.root(), u"_VBA_PROJECT", projectListing(10000, u"Module1", m.sourceOffset)));
                       for (int i = 0; i < 9996; ++i) {
                           chain.push_back(b.addStream(b.root(), numbered(u'S', i), Bytes(8, 1)));
                       }
                       // Added last on purpose: _VBA_PROJECT and 9,996 fillers stand before it, so
                       // a search by name passes 9,997 entries to reach it.
                       chain.push_back(b.addStream(b.root(), u"Module1", m.bytes));
                       b.build();
                       degenerateSiblings(b, chain);
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("decompress-max", "one module decompressing to 65,535 x 4,096 bytes (cap 256 MiB)",
                   [](const fs::path &dir) {
                       ModuleStream m = maximalModule(65535);
                       CfbBuilder b;
                       auto vba = b.addStorage(b.root(), u"VBA");
                       b.addStream(vba, u"_VBA_PROJECT", projectListing(1, u"Module1", m.sourceOffset));
                       b.addStream(vba, u"Module1", m.bytes);
                       save(dir, b.build());
                   }));
    // The factor is 10,000 / 16 = 625. Later records have fewer chunks left to decode than the 16
    // measured, so the scaled figure stands for about 8 % more chunks than 10,000 records really
    // hold.
    all.push_back(scanCase("decompress-max-x10000", "10,000 records, each starting at a later chunk of it (16 measured)",
                   [](const fs::path &dir) { save(dir, laterChunksDocument(16)); }, 10000.0 / 16));
    all.push_back(scanCase("inflate-max", "one PowerPoint storage inflating to 256 MiB - 1 (cap 256 MiB)",
                   [](const fs::path &dir) {
                       PptBuilder p;
                       p.storage(Bytes((256u << 20) - 1, 0), 9);
                       CfbBuilder b;
                       b.addStream(b.root(), u"PowerPoint Document", p.bytes());
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("inflate-max-x4", "four such storages in one stream",
                   [](const fs::path &dir) {
                       PptBuilder p;
                       for (int i = 0; i < 4; ++i) p.storage(Bytes((256u << 20) - 1, 0), 9);
                       CfbBuilder b;
                       b.addStream(b.root(), u"PowerPoint Document", p.bytes());
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("inflate-max-x80", "80 such storages: a 21 MB file, bounded by its budget alone",
                   [](const fs::path &dir) {
                       const Bytes one = maximalStorageStream();
                       PptBuilder p;
                       // Repeats the finished bytes of one storage. Calling storage() 80 times
                       // would deflate 20 GiB of zeros just to prepare the input.
                       for (int i = 0; i < 80; ++i) p.rawBytes(one);
                       CfbBuilder b;
                       b.addStream(b.root(), u"PowerPoint Document", p.bytes());
                       save(dir, b.build());
                   }));
    all.push_back(directCase("match-slack-40", "slack 65,535, pattern 40 bytes, 1 MiB span of anchor bytes",
                   [](const fs::path &) {
                       const Bytes span(1u << 20, 'A');
                       Bytes pattern(40, 'A');
                       // Each start position in the span agrees with the pattern on 39 bytes and
                       // differs only at the last, so no position matches although nearly all of
                       // the pattern does.
                       pattern.back() = 'B';
                       SignatureList list(1);
                       list[0].subs[0] = sigfile::subSignatureFor(pattern.data(), pattern.size(), 0, 0xFFFF);
                       ScanContext c;
                       // Nothing in the span equals 'B', so any result other than 0 means the case
                       // did not measure a full, fruitless search.
                       if (matchSignatures(span.data(), static_cast<uint32_t>(span.size()), &list, c) != 0) std::abort();
                   }));
    all.push_back(directCase("match-slack-65535", "offset 65,535, slack 65,535, pattern 65,535 bytes, 1 MiB span",
                   [](const fs::path &) {
                       const Bytes span(1u << 20, 'A');
                       Bytes pattern(65535, 'A');
                       pattern.back() = 'B';
                       SignatureList list(1);
                       // Offset, slack and pattern length add up to 196,605 bytes, well inside the
                       // 1 MiB span, so the end of the data does not shorten the search.
                       list[0].subs[0] = sigfile::subSignatureFor(pattern.data(), pattern.size(), 65535, 0xFFFF);
                       ScanContext c;
                       if (matchSignatures(span.data(), static_cast<uint32_t>(span.size()), &list, c) != 0) std::abort();
                   }));
    all.push_back(directCase("heuristic-macrocopy", "1,048,575 bytes of \".MacroCopy\": each searched 200 positions for \"Global:\"",
                   [](const fs::path &) {
                       std::string text;
                       while (text.size() + 11 < limits::kHeuristicMaxText) text += ".MacroCopy ";
                       // The loop stops before the limit is reached: 95,324 copies of 11 bytes
                       // make 1,048,564, and 11 spaces bring the text to exactly 1,048,575.
                       text.resize(limits::kHeuristicMaxText, ' ');
                       if (scanMacroHeuristics(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size())))
                           std::abort();
                   }));
    all.push_back(scanCase("word-macros-65535", "65,535 Word 6/95 descriptors, each the whole 9.9 MB stream (256 measured)",
                   [](const fs::path &dir) {
                       WordDocumentBuilder d(1024);
                       const Bytes filler = textBytes(9900000, 3);
                       d.addText(std::string_view(reinterpret_cast<const char *>(filler.data()), filler.size()));
                       // All 256 descriptors cover the same range from 0, so 9.9 MB of stored text
                       // stand for about 2.5 GB of macro text.
                       d.table().macroList(std::vector<WordMacroDescriptor>(256, WordMacroDescriptor{0, 9900000})).end();
                       CfbBuilder b;
                       b.addStream(b.root(), u"WordDocument", d.build());
                       save(dir, b.build());
                   },
                   65535.0 / 256));
    all.push_back(scanCase("aliased-streams-9999", "9,999 \"WordDocument\" entries sharing one 9 MB chain (100 measured)",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       auto first = b.addPatternStream(b.root(), u"WordDocument", 9000000, 5);
                       std::vector<CfbBuilder::EntryId> more;
                       for (int i = 0; i < 99; ++i) {
                           // A storage for each alias keeps the equal names out of one sibling
                           // tree. The 99 made here and `first` are the 100 that the factor below
                           // divides by.
                           auto s = b.addStorage(b.root(), numbered(u'D', i));
                           // The 8 bytes are placeholders; shareChain then replaces the entry's
                           // start and size with those of `first`.
                           more.push_back(b.addStream(s, u"WordDocument", Bytes(8, 0)));
                       }
                       shareChain(b, first, more);
                       save(dir, b.build());
                   },
                   9999.0 / 100));
    all.push_back(scanCase("aliased-ppt-9999", "9,999 \"PowerPoint Document\" entries sharing one maximal storage (10 measured)",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       auto first = b.addStream(b.root(), u"PowerPoint Document", maximalStorageStream());
                       std::vector<CfbBuilder::EntryId> more;
                       for (int i = 0; i < 9; ++i)
                           more.push_back(b.addStream(b.addStorage(b.root(), numbered(u'P', i)), u"PowerPoint Document", Bytes(8, 0)));
                       shareChain(b, first, more);
                       save(dir, b.build());
                   },
                   9999.0 / 10));
    all.push_back(directCase("record-stream-10000000", "a 10,000,000-byte _VBA_PROJECT stream listing 10,000 modules, parsed",
                   [](const fs::path &) {
                       Bytes stream = projectListing(10000, u"ModuleWithALongishName", 0);
                       // The zeros after the listing bring the stream up to the largest size
                       // accepted.
                       stream.resize(limits::kMaxRecordStream, 0);
                       // Checks that the parser went through the complete listing, since a parse
                       // that stopped early would look fast.
                       if (parsePerformanceCache(stream.data(), static_cast<uint32_t>(stream.size())).size() != 10000) std::abort();
                   }));
    all.push_back(directCase("signature-body-64MiB", "signature files of 64 MiB (1,198,372 records), loaded",
                   [](const fs::path &) {
                       // Whole records that fit behind the header. The groups are taken off in the
                       // next call because patternDatabase makes one record per group before it
                       // adds the extra ones.
                       const uint32_t records = (limits::kMaxSignatureBody - limits::kSignatureHeaderSize) / limits::kSignatureRecordSize;
                       const sigfile::Images db = patternDatabase(records - limits::kSignatureGroups);
                       SignatureDatabase engine;
                       // The time in the table also holds the making and encoding of over a
                       // million records, so the load is timed separately and printed to stderr.
                       const auto t0 = std::chrono::steady_clock::now();
                       if (engine.loadImages(db.index.data(), db.index.size(), db.signatures.data(), db.signatures.size()) != ENGINE_OK)
                           std::abort();
                       std::fprintf(stderr, "load alone %.3f s\n",
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                   }));
    // The three files a hostile sender builds against a scan without a
    // work budget (each measured whole; before the budget they ran for
    // days or hours).
    all.push_back(scanCase("vba-projects-1800", "1,800 _VBA_PROJECT entries sharing one chain, each listing 10,000 "
                                                "records into one module decompressing to 256 MiB",
                   [](const fs::path &dir) {
                       ModuleStream m = maximalModule(65535);
                       CfbBuilder b;
                       auto vba = b.addStorage(b.root(), u"VBA");
                       // Record k decodes from chunk k on (each chunk is 6 bytes).
                       auto first = b.addStream(vba, u"_VBA_PROJECT", projectListing(10000, u"Module1", m.sourceOffset, 6));
                       std::vector<CfbBuilder::EntryId> more;
                       // Starts at 1 because `first` is already one of the 1,800. Together they
                       // list 18 million records, all decoding from the one Module1.
                       for (int i = 1; i < 1800; ++i) more.push_back(b.addStream(vba, u"_VBA_PROJECT", Bytes(8, 0)));
                       b.addStream(vba, u"Module1", m.bytes);
                       shareChain(b, first, more);
                       save(dir, b.build());
                   }));
    all.push_back(scanCase("modules-10000-later-chunks", "10,000 module records, record k decoding a 256 MiB "
                                                         "module from chunk k on",
                   [](const fs::path &dir) { save(dir, laterChunksDocument(10000)); }));
    all.push_back(scanCase("ppt-entries-9999", "9,999 \"PowerPoint Document\" entries sharing one chain "
                                               "(a storage inflating to 256 MiB - 1)",
                   [](const fs::path &dir) {
                       CfbBuilder b;
                       auto first = b.addStream(b.root(), u"PowerPoint Document", maximalStorageStream());
                       std::vector<CfbBuilder::EntryId> more;
                       // 9,998 aliases, `first` and the root fill 10,000 directory entries. Here
                       // the equal names do sit side by side under the root.
                       for (int i = 1; i < 9999; ++i) more.push_back(b.addStream(b.root(), u"PowerPoint Document", Bytes(8, 0)));
                       shareChain(b, first, more);
                       save(dir, b.build());
                   }));
    return all;
}

// --usage: every regular file under the paths scanned with its default
// budget; the files using the largest share, and those cut short.
int usage(int argc, char **argv) {
    Engine engine;
    loadPatterns(engine);
    struct Use {
        double share;
        uint64_t used;
        uint64_t budget;
        std::string path;
    };
    std::vector<Use> uses;
    std::vector<std::string> cut;
    auto scan = [&](const fs::path &path) {
        ScanResult r{};
        r.recordSize = sizeof r;
        ScanFileInfo info;
        const int32_t status = engine.scanFile(path, r, 0, ScanLimits{}, info);
        // Both statuses mean that the scan ended early. Such a file may be listed here and among
        // the shares as well.
        if (status == ENGINE_E_LIMIT || status == ENGINE_E_CANCELLED) cut.push_back(path.string());
        // Files without a budget are left out of the shares, which also keeps the division from a
        // zero divisor. The summary counts those that remain as compound files.
        if (info.work.budget != 0)
            uses.push_back(Use{static_cast<double>(info.work.used) / static_cast<double>(info.work.budget),
                               info.work.used, info.work.budget, path.string()});
    };
    std::size_t files = 0;
    for (int i = 2; i < argc; ++i) {
        const fs::path root = argv[i];
        if (fs::is_regular_file(root)) {
            ++files;
            scan(root);
            continue;
        }
        for (const auto &entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
            // is_regular_file() follows links, so the second test is what keeps links in a tree
            // from being scanned. A link named directly on the command line is still followed.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            ++files;
            scan(entry.path());
        }
    }
    std::sort(uses.begin(), uses.end(), [](const Use &a, const Use &b) { return a.share > b.share; });
    std::printf("%zu files, %zu compound files scanned, %zu cut short\n", files, uses.size(), cut.size());
    // Only the ten largest shares are printed, whereas the files cut short are all listed after
    // them.
    for (std::size_t i = 0; i < uses.size() && i < 10; ++i)
        std::printf("%7.3f %%  %12llu of %12llu units  %s\n", 100.0 * uses[i].share,
                    static_cast<unsigned long long>(uses[i].used), static_cast<unsigned long long>(uses[i].budget),
                    uses[i].path.c_str());
    for (const std::string &path : cut) std::printf("cut short: %s\n", path.c_str());
    return 0;
}

std::string human(double seconds) {
    char b[64];
    // Picks the largest unit that gives at least 1: 5,400 becomes "1.5 h", 90 becomes "1.5 min"
    // and 0.25 becomes "250.0 ms".
    if (seconds >= 3600) std::snprintf(b, sizeof b, "%.1f h", seconds / 3600);
    else if (seconds >= 60) std::snprintf(b, sizeof b, "%.1f min", seconds / 60);
    else if (seconds >= 1) std::snprintf(b, sizeof b, "%.2f s", seconds);
    else std::snprintf(b, sizeof b, "%.1f ms", seconds * 1000);
    return b;
}

int runOne(const std::string &name, const fs::path &dir, bool prepare) {
    for (const Case &c : cases()) {
        if (c.name != name) continue;
        if (prepare) {
            if (c.prepare) c.prepare(dir);
            return 0;
        }
        const auto t0 = std::chrono::steady_clock::now();
        // In a case with its own run function g_status keeps its initial ENGINE_OK, so the table
        // shows "ok" whenever the function returns.
        if (c.run) c.run(dir); else scanInput(dir);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage u{};
        // Read after the work, since ru_maxrss is the peak over the life of the process. Linux
        // gives it in kilobytes, which main divides by 1,024.
        getrusage(RUSAGE_SELF, &u);
        // Order and formats must stay in step with the sscanf in main, including the status in
        // hexadecimal.
        std::printf("%.6f %ld %x\n", s, u.ru_maxrss, static_cast<unsigned>(g_status));
        return 0;
    }
    // An unknown name gives a non-zero exit code, which again() turns into no result.
    return 2;
}

// Runs this program again with the arguments (a fresh process, so the peak
// memory is that of the work alone): its standard output, or nothing when
// it failed.
std::optional<std::string> again(const std::vector<std::string> &arguments) {
    // The link names the running executable itself, so the child is found whatever the working
    // directory or argv[0].
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The array only borrows its pointers; `self` and `arguments` outlive the spawn call.
    std::vector<char *> argv{const_cast<char *>(self.c_str())};
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is redirected, so messages of the child on stderr still reach the user.
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the stream and would wait forever.
    close(pipeFd[1]);
    if (spawned != 0) {
        close(pipeFd[0]);
        return std::nullopt;
    }
    std::string out;
    char buffer[256];
    // Reads to the end before waiting: a child that filled the pipe would block, and a parent
    // already in waitpid would never empty it.
    for (ssize_t n; (n = read(pipeFd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An abort() in a child ends it by a signal, so WIFEXITED is false and any partial output is
    // dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // The two modes used by again(); the name and the folder follow the mode.
    if (argc == 4 && std::string_view(argv[1]) == "--run") return runOne(argv[2], argv[3], false);
    if (argc == 4 && std::string_view(argv[1]) == "--prepare") return runOne(argv[2], argv[3], true);
    if (argc >= 3 && std::string_view(argv[1]) == "--usage") return usage(argc, argv);
    TempFolder folder;
    const std::string dir = folder.path().string();
    std::printf("%-26s %9s %12s %10s %14s %-8s  %s\n", "case", "file", "time", "peak RSS", "largest", "result",
                "input");
    for (const Case &c : cases()) {
        bool wanted = argc == 1;
        // Looks for the argument at position 0 only, which makes it a prefix test: "inflate-max"
        // also selects inflate-max-x4 and inflate-max-x80.
        for (int i = 1; i < argc; ++i) wanted = wanted || c.name.rfind(argv[i], 0) == 0;
        if (!wanted) continue;
        // All cases share the folder. Without this, a case that writes no file would show the size
        // of the one before.
        fs::remove(folder / "input");
        double seconds = 0;
        long rssKb = 0;
        unsigned status = 0;
        const auto prepared = again({"--prepare", c.name, dir});
        const auto measured = prepared ? again({"--run", c.name, dir}) : std::nullopt;
        // All three values must be read, otherwise the row says "failed" and the loop goes on with
        // the next case.
        if (!measured || std::sscanf(measured->c_str(), "%lf %ld %x", &seconds, &rssKb, &status) != 3) {
            std::printf("%-26s failed\n", c.name.c_str());
            continue;
        }
        const char *result = status == ENGINE_OK                                  ? "ok"
                             : status == static_cast<unsigned>(ENGINE_E_LIMIT)     ? "limit"
                             : status == static_cast<unsigned>(ENGINE_E_CANCELLED) ? "stopped"
                                                                                   : "error";
        // A scan cut short by its budget does not grow with the input.
        const bool scaled = c.extrapolate != 1.0 && status == ENGINE_OK;
        // For example, 2 s measured with a factor of 625 gives 1,250 s, shown as "20.8 min est.".
        const std::string largest = scaled ? human(seconds * c.extrapolate) + " est." : "-";
        std::error_code ec;
        // The form with an error code does not throw when there is no file, so the column keeps
        // its "-".
        const auto bytes = fs::file_size(folder / "input", ec);
        char size[32] = "-";
        if (!ec) std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(bytes) / 1e6);
        std::printf("%-26s %9s %12s %7ld MB %14s %-8s  %s\n", c.name.c_str(), size, human(seconds).c_str(),
                    rssKb / 1024, largest.c_str(), result, c.bound.c_str());
        // Shows each row as soon as its case is done, also when stdout is a file or a pipe.
        std::fflush(stdout);
    }
    // Each case removes the previous input, so only that of the last selected case can be kept,
    // and none if that case writes no file.
    if (const char *keep = std::getenv("VARNOQ_LIMITS_KEEP"); keep != nullptr && fs::exists(folder / "input"))
        fs::copy_file(folder / "input", keep, fs::copy_options::overwrite_existing);
    return 0;
}
