// Writes the fuzz targets' seed inputs into OUT/<target>/, built in code by
// the test-support builders (nothing is checked in). With --corpus DIR it
// also adds pieces of the real documents there, read in place: the streams
// each parser reads (extracted into the build folder, never into the
// repository) and, for the targets that take whole documents, symbolic
// links to a sample of the documents themselves.
//
//   make_seeds OUT [--corpus DIR]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "formats/vba/vba_project.h"
#include "fuzz/fuzz_support.h"
#include "cfb/compound_file.h"
#include "testing/biff_builder.h"
#include "testing/office_encryptor.h"
#include "testing/cfb_builder.h"
#include "testing/ovba_compressor.h"
#include "testing/ppt_builder.h"
#include "testing/test_documents.h"
#include "testing/vba_project_builder.h"
#include "testing/word_macro_builder.h"
#if VARNOQ_WITH_PACKAGES
#include "testing/package_documents.h"
#include "testing/test_virus_strings.h"
#endif

namespace fs = std::filesystem;
using namespace varnoq;
using namespace varnoq::test;

namespace {

using Bytes = std::vector<uint8_t>;

fs::path outRoot;
std::map<std::string, int> written;

Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
Bytes readNode(CompoundFile &file, const DirectoryNode *node);

void put(const std::string &target, const std::string &name, const Bytes &bytes) {
    const fs::path folder = outRoot / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
    ++written[target];
}

Bytes le32Prefix(uint32_t v, const Bytes &rest) {
    Bytes b{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

std::string vbaSource(std::string_view marker) {
    return "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n    ' " + std::string(marker) +
           "\r\n    MsgBox \"hello\"\r\nEnd Sub\r\n";
}

// Whole documents: the test viruses of every probe (with the fuzz
// database's four-byte patterns), and damaged compound files.
std::vector<std::pair<std::string, Bytes>> documents() {
    std::vector<std::pair<std::string, Bytes>> docs;
    docs.emplace_back("word-vba-source", wordVbaDocument(vbaSource("VQ6! VQa1")));
    docs.emplace_back("word-vba-stream", wordVbaDocument(vbaSource("plain"), "VQ4!"));
    docs.emplace_back("word-vba-heuristic", wordVbaDocument(heuristicMacroSource()));
    docs.emplace_back("excel-vba", excelVbaWorkbook(vbaSource("VQ6!")));
    docs.emplace_back("word6-macro", word6MacroDocument("SUB MAIN\rVQ3!\rEND SUB\r"));
    docs.emplace_back("excel5-book", excel5BookWorkbook("VQ5! module bytes"));
    docs.emplace_back("excel4-sheet", excelMacroSheetWorkbook("VQ8! formula"));
    docs.emplace_back("powerpoint", powerPointDocument("VQ2! storage bytes"));
    docs.emplace_back("word-window", wordWindowDocument("VQ1! window text"));
    docs.emplace_back("word-vba-plain", wordVbaDocument(vbaSource("nothing")));
    docs.emplace_back("word-vba-office2010", wordVbaDocument(vbaSource("VQ6!"), {}, VbaWriter::Office2010));
    {
        // 4,096-byte sectors (version 4): read, never edited.
        CfbBuilder b;
        b.layout().version4 = true;
        b.addPatternStream(b.root(), u"WordDocument", 9000, 2);
        b.addPatternStream(b.addStorage(b.root(), u"Macros"), u"Module1", 700, 4);
        docs.emplace_back("version4", b.build());
    }

    // Damaged files: a looping stream chain, a looping directory, a large
    // stream in regular sectors, DIFAT sectors, a cut file, a tree loop.
    {
        CfbBuilder b;
        auto s = b.addStorage(b.root(), u"Macros");
        b.addPatternStream(s, u"WordDocument", 6000, 3, looping(1));
        docs.emplace_back("loop-chain", b.build());
    }
    {
        CfbBuilder b;
        b.addPatternStream(b.root(), u"Book", 300, 1);
        b.layout().directory.loopTo = 0;
        docs.emplace_back("loop-directory", b.build());
    }
    {
        CfbBuilder b;
        b.addPatternStream(b.root(), u"PowerPoint Document", 9000, 5, placed(Placement::Reversed));
        b.layout().minDifatSectors = 1;
        docs.emplace_back("difat-reversed", b.build());
    }
    {
        CfbBuilder b;
        b.addPatternStream(b.root(), u"Workbook", 5000, 7, placed(Placement::Gapped));
        b.truncateTo(3000);
        docs.emplace_back("cut", b.build());
    }
    {
        CfbBuilder b;
        auto a = b.addPatternStream(b.root(), u"A", 100, 1);
        auto c = b.addPatternStream(b.root(), u"C", 100, 2);
        b.build();
        b.overrides(a).left = static_cast<uint32_t>(b.directoryIndex(c));
        b.overrides(c).left = static_cast<uint32_t>(b.directoryIndex(a));
        docs.emplace_back("tree-loop", b.build());
    }
    return docs;
}

void builderSeeds() {
    for (const auto &[name, bytes] : documents()) {
        put("scan_memory", name, bytes);
        put("compound_file", name, bytes);
        put("clean", name, bytes);
    }
#if VARNOQ_WITH_PACKAGES
    // Packages: every kind of the test viruses, also as whole-document
    // inputs of the scan and cleaning targets.
    const std::string source = "Attribute VB_Name = \"Module1\"\r\nSub A()\r\nEnd Sub\r\n";
    const std::vector<std::pair<std::string, Bytes>> packages = {
        {"docm", docmDocument(source, PackageOptions{false, true})},
        {"xlsm", xlsmWorkbook(source, "=HALT()")},
        {"xlsm-strict", xlsmWorkbook("", "=HALT()", PackageOptions{true, false})},
        {"pptm", pptmPresentation(source)},
        {"xlsb", xlsbWorkbook("=HALT()")},
        {"docx-ole", docxEmbedding(wordVbaDocument(source))},
        {"docx-docm", docxEmbedding(docmDocument(source), "inner.docm")},
    };
    for (const auto &[name, bytes] : packages)
        for (const char *target : {"package_reader", "package_clean", "scan_memory", "clean"}) put(target, name, bytes);
#endif

    // _VBA_PROJECT streams in both byte orders, with both module forms.
    for (bool big : {false, true}) {
        VbaProjectLayout layout;
        layout.bigEndian = big;
        layout.references.push_back(VbaReference{std::string(kStdoleReference)});
        VbaReference second{"*\\H{00000000-0000-0000-0000-000000000000}#1.0#0#x.olb#X"};
        second.marker = 2;
        second.trailerWord = 0xFFFF;
        layout.references.push_back(second);
        layout.fillerWords = {1, 2, 3};
        layout.skipA = Bytes{1, 2, 3, 4};
        VbaModuleEntry m1;
        m1.name = u"Module1";
        m1.sourceOffset = 0x200;
        VbaModuleEntry m2;
        m2.name = u"ThisDocument";
        m2.markerForm = true;
        m2.extraCount = 2;
        m2.sourceOffset = 0x40;
        layout.modules = {m1, m2};
        put("performance_cache", big ? "big-endian" : "little-endian", buildVbaProjectStream(layout));
    }

    // dir streams as stored and as records: Office 2003 and 2010 forms.
    for (bool office2010 : {false, true}) {
        DirStreamLayout dir;
        if (office2010) dir.compatVersion = 2;
        dir.registeredReferences.push_back(std::string(kStdoleReference));
        dir.controlReference = dir.projectReference = true;
        DirModuleLayout m1;
        m1.name = "ThisDocument";
        m1.textOffset = 0x0CA1;
        m1.document = true;
        DirModuleLayout m2;
        m2.name = "Module1";
        m2.textOffset = 0x0345;
        m2.readOnly = m2.isPrivate = true;
        dir.modules = {m1, m2};
        const Bytes records = buildDirStream(dir);
        const std::string tag = office2010 ? "office2010" : "office2003";
        put("dir_stream", tag + "-records", records);
        put("dir_stream", tag + "-stored", compressOvba(records.data(), records.size()));
    }

    // Module streams: source offset, then compiled bytes and the container.
    const std::string longSource = heuristicMacroSource() + vbaSource("VQ6!") + std::string(5000, 'a');
    for (const auto &[name, options] : std::vector<std::pair<std::string, OvbaOptions>>{
             {"compressed", OvbaOptions{}}, {"raw", OvbaOptions{true, true, false}},
             {"literals", OvbaOptions{false, true, true}}}) {
        const ModuleStream m = buildModuleStream(longSource, 64, options);
        put("decompress", name, le32Prefix(m.sourceOffset, m.bytes));
    }
    {
        OvbaTokenWriter w;
        w.beginChunk();
        for (char c : std::string_view("abcdefgh")) w.literal(static_cast<uint8_t>(c));
        w.copy(8, 4000);
        w.endChunk();
        put("decompress", "long-copy", le32Prefix(0, w.finish()));
    }

    // Word 6/95 macro tables with every record type.
    {
        WordDocumentBuilder d(1024);
        const uint32_t at = d.addText("SUB MAIN\rMsgBox \"VQ3!\"\rEND SUB\r");
        d.table().menus(2, 0, 2, 1).keys(2).names({"AutoOpen", "FileSave"}).toolbars({"Tb"})
            .macroList({{at, 30}, {at, 10}}).end();
        put("word_macro_table", "all-records", d.build());
    }
    {
        WordDocumentBuilder d(1024);
        const uint32_t at = d.addText("macro text");
        d.table().names({"Wide"}, true).macroList({{at, 10}}).end(64);
        put("word_macro_table", "wide-names", d.build());
    }

    // BIFF: a workbook with a macro sheet and built-in names, a Book stream.
    {
        WorkbookLayout layout;
        layout.sheets.push_back(WorkbookSheet{0x00, 0x0010, {{1, 2, 3}}});
        layout.sheets.push_back(WorkbookSheet{0x01, 0x0040, {Bytes(24, 7), Bytes(30, 8)}});
        layout.labelOptions = {0x0020, 0x0000};
        put("biff", "workbook-macro-sheet", buildWorkbook(layout).bytes);
    }
    {
        BiffBuilder book;
        book.bof(0x0005, 0x0500);
        book.obProj("");
        book.obProj("_VBA_PROJECT_CUR");
        book.eof();
        put("biff", "book", book.bytes());
    }

    // Encryption: the encrypted workbook streams of both RC4 schemes and an
    // agile descriptor.
    for (const TestCipher cipher : {TestCipher::Rc4, TestCipher::Rc4CryptoApi}) {
        const Bytes doc = encryptBinaryDocument(excelMacroSheetWorkbook("VQ"), cipher, u"VelvetSweatshop");
        CompoundFile file;
        if (file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())) == 0) {
            std::vector<DirectoryNode *> nodes;
            file.findAll(file.root(), u"Workbook", nodes);
            if (!nodes.empty()) put("encryption", cipher == TestCipher::Rc4 ? "workbook-rc4" : "workbook-cryptoapi",
                                    readNode(file, nodes[0]));
        }
    }
    {
        const Bytes doc = encryptPackage(Bytes(100, 1), u"password", 10);
        CompoundFile file;
        if (file.openMemory(doc.data(), static_cast<uint32_t>(doc.size())) == 0) {
            std::vector<DirectoryNode *> nodes;
            file.findAll(file.root(), u"EncryptionInfo", nodes);
            if (!nodes.empty()) put("encryption", "agile-descriptor", readNode(file, nodes[0]));
        }
    }

    // Whole encrypted documents for the scan and cleaning targets: opened by
    // the default password, and one no known password opens.
    for (const auto &[name, password] : {std::pair{"encrypted-default", u"VelvetSweatshop"}, std::pair{"encrypted-unknown", u"x"}}) {
        const Bytes doc = encryptBinaryDocument(excelMacroSheetWorkbook("VQ"), TestCipher::Rc4CryptoApi, password);
        put("scan_memory", std::string(name) + "-workbook", doc);
        put("clean", std::string(name) + "-workbook", doc);
        put("scan_memory", std::string(name) + "-presentation",
            encryptBinaryDocument(powerPointDocument("VQ"), TestCipher::Rc4CryptoApi, password));
    }
    put("scan_memory", "encrypted-package", encryptPackage(Bytes(5000, 9), u"VelvetSweatshop", 10));

    // PowerPoint: storages beside containers and atoms.
    {
        PptBuilder p;
        p.record(0x03E8, Bytes(16, 0), 0x000F);
        p.storage(bytesOf("VQ2! embedded storage bytes, repeated repeated repeated"));
        p.container(0x0FF0, Bytes(24, 1));
        p.storage(Bytes(9000, 0));
        put("powerpoint", "storages", p.bytes());
    }

    // Heuristic texts: each kind of finding, and near misses.
    put("heuristics", "virus-protection", bytesOf(heuristicMacroSource()));
    {
        std::string s(1100, ' ');
        s += "\r\n    WordBasic.MacroCopy \"Global:AutoOpen\", \"x\"\r\n" + std::string(64, ' ');
        put("heuristics", "macro-copy", bytesOf(s));
        std::string t(1100, ' ');
        t += "\r\n    Options.SaveNormalPrompt = True ' \"string\" Rem\r\n" + std::string(64, ' ');
        put("heuristics", "near-miss", bytesOf(t));
    }

    // clamd protocol: the first byte picks the split size.
    {
        auto chunk = [](std::string_view bytes) {
            const auto n = static_cast<uint32_t>(bytes.size());
            std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
            return out + std::string(bytes);
        };
        using namespace std::string_literals;
        put("clamd_protocol", "stream", bytesOf("\x07zINSTREAM\0"s + chunk("abc") + chunk("defgh") + chunk("")));
        put("clamd_protocol", "session",
            bytesOf("\x01nIDSESSION\nnPING\nnINSTREAM\n"s + chunk("x") + chunk("") + "nSCAN /a b\nnEND\n"));
        put("clamd_protocol", "bare", bytesOf("\x3fPING"));
        put("clamd_protocol", "config", bytesOf("\x02LocalSocket /run/v.sock\nMaxThreads 4\nStreamMaxLength 1M\n"));
        put("clamd_protocol", "too-large", bytesOf("\x05zINSTREAM\0\x7f\xff\xff\xff"s));
    }

    // Signature files: both databases, length-prefixed index image.
    for (const auto &[name, images] : {std::pair<std::string, sigfile::Images>{"pattern", fuzz::patternDatabase()},
                                       {"everything", fuzz::matchEverythingDatabase()},
                                       {"header-only", sigfile::headerOnlyImages()}}) {
        Bytes b = le32Prefix(static_cast<uint32_t>(images.index.size()), images.index);
        b.insert(b.end(), images.signatures.begin(), images.signatures.end());
        put("signature_loader", name, b);
    }

    // Matching: one entry of three sub-signatures, then a span carrying them.
    {
        Bytes b{0};
        const std::string span = "VQa1............VQb2" + std::string(44, '.') + "VQc3 and the rest";
        const std::vector<SubSignature> subs{
            sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>("VQa1"), 4, 0, 4),
            sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>("VQb2"), 4, 16, 4),
            sigfile::subSignatureFor(reinterpret_cast<const uint8_t *>("VQc3"), 4, 64, 8)};
        for (const SubSignature &s : subs) {
            uint8_t encoded[16];
            sigfile::encodeSubSignature(s, encoded);
            b.insert(b.end(), encoded, encoded + 16);
        }
        b.insert(b.end(), span.begin(), span.end());
        put("match", "three-subs", b);
    }
}

// ---- pieces of the real documents ----

constexpr std::size_t kMaxPiece = 1u << 20;   // larger streams make slow seeds
constexpr int kMaxPerTarget = 150;
constexpr int kMaxDocuments = 120;            // whole documents linked per target
constexpr uint64_t kMaxDocumentSize = 512u << 10;

bool room(const std::string &target) { return written[target] < kMaxPerTarget; }

Bytes readNode(CompoundFile &file, const DirectoryNode *node) {
    Bytes b(std::min<std::size_t>(node->size, kMaxPiece));
    b.resize(file.readStream(node, 0, static_cast<uint32_t>(b.size()), b.data()));
    return b;
}

void fromDocument(const fs::path &path, int index) {
    CompoundFile file;
    try {
        if (file.openPath(path) != ENGINE_OK) return;
        std::vector<DirectoryNode *> nodes;
        file.listAll(file.root(), nodes);
        const std::string tag = "corpus-" + std::to_string(index) + "-";
        int piece = 0;
        for (DirectoryNode *node : nodes) {
            if (node->type != varnoq::EntryType::Stream || node->size == 0 || node->size > kMaxPiece) continue;
            const std::u16string_view name = node->nameView();
            const std::string id = tag + std::to_string(piece++);
            if (namesEqual(name, u"_VBA_PROJECT")) {
                const Bytes stream = readNode(file, node);
                if (room("performance_cache")) put("performance_cache", id, stream);
                for (const MacroRecord &r : parsePerformanceCache(stream.data(), static_cast<uint32_t>(stream.size()))) {
                    DirectoryNode *module = file.findSibling(node, r.name);
                    if (module == nullptr || module->size > kMaxPiece) continue;
                    const Bytes m = readNode(file, module);
                    if (room("decompress")) put("decompress", id + "-m" + std::to_string(piece++), le32Prefix(r.offset, m));
                    if (auto text = decompressModuleSource(m.data(), static_cast<uint32_t>(m.size()), r.offset);
                        text && text->length() <= limits::kHeuristicMaxText && room("heuristics"))
                        put("heuristics", id + "-t" + std::to_string(piece++), Bytes(text->data(), text->data() + text->length()));
                }
            } else if (namesEqual(name, u"dir") && room("dir_stream")) {
                put("dir_stream", id, readNode(file, node));
            } else if (namesEqual(name, u"WordDocument") && room("word_macro_table")) {
                put("word_macro_table", id, readNode(file, node));
            } else if ((namesEqual(name, u"Book") || namesEqual(name, u"Workbook")) && room("biff")) {
                put("biff", id, readNode(file, node));
            } else if (namesEqual(name, u"PowerPoint Document") && room("powerpoint")) {
                put("powerpoint", id, readNode(file, node));
            } else if (namesEqual(name, u"EncryptionInfo") && room("encryption")) {
                put("encryption", id, readNode(file, node));
            }
        }
    } catch (const std::exception &) {
        // A document the reader refuses adds nothing.
    }
}

void corpusSeeds(const fs::path &corpus) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(corpus, ec))
        if (entry.is_regular_file() && entry.file_size() >= 512 && entry.file_size() <= kMaxDocumentSize)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // An even sample over the sorted list, so every project of the corpus shows up.
    int linked = 0;
    const std::size_t step = std::max<std::size_t>(1, files.size() / kMaxDocuments);
    for (std::size_t i = 0; i < files.size(); ++i) {
        fromDocument(files[i], static_cast<int>(i));
        if (i % step != 0 || linked >= kMaxDocuments) continue;
        for (const char *target : {"scan_memory", "compound_file", "clean"}) {
            const fs::path link = outRoot / target / ("corpus-" + std::to_string(i));
            fs::remove(link, ec);
            fs::create_symlink(fs::absolute(files[i]), link, ec);
        }
        ++linked;
    }
    std::printf("make_seeds: %d corpus documents linked\n", linked);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds OUT [--corpus DIR]\n");
        return 2;
    }
    outRoot = argv[1];
    std::error_code ec;
    fs::remove_all(outRoot, ec);
    fs::create_directories(outRoot);
    builderSeeds();
    if (argc >= 4 && std::string_view(argv[2]) == "--corpus" && fs::is_directory(argv[3])) corpusSeeds(argv[3]);
    for (const auto &[target, n] : written) std::printf("make_seeds: %-18s %d seeds\n", target.c_str(), n);
    return 0;
}
