/*
 * Builds small compound-file documents that carry a caller's bytes at a known place. For VBA,
 * makeProject produces the three streams that depend on each other and addProjectStorage hangs
 * them under the storage each host format uses: Macros for Word, _VBA_PROJECT_CUR for Excel, the
 * root for a bare project part. The other builders put the bytes into macro text, a module stream,
 * a formula, a compressed PowerPoint storage or the Word text stream. Offsets are fixed, so stream
 * sizes and positions have to change together.
 */
#include "testing/test_documents.h"

#include "testing/biff_builder.h"
#include "testing/cfb_builder.h"
#include "testing/ppt_builder.h"
#include "testing/vba_project_builder.h"
#include "testing/word_macro_builder.h"

namespace varnoq::test {

namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Overwrites bytes in place, low byte first, without growing the vector; at + 1 must already lie
// inside it.
void put16(std::vector<uint8_t> &b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A module stream: compiled part (carrying `compiled`) + compressed source,
// the _VBA_PROJECT stream and the dir stream that list it.
struct Project {
    std::vector<uint8_t> vbaProject;
    std::vector<uint8_t> dir;
    std::vector<uint8_t> module;
};

Project makeProject(std::string_view source, std::string_view compiled, VbaWriter writer) {
    // The compiled bytes are copied in from offset 16, so the extra 64 leave 48 bytes after them.
    // Ten bytes give a size of 74 and fill offsets 16 to 25.
    const std::size_t compiledSize = compiled.size() + 64;
    ModuleStream m = buildModuleStream(source, compiledSize);
    for (std::size_t i = 0; i < compiled.size(); ++i) m.bytes[16 + i] = static_cast<uint8_t>(compiled[i]);
    VbaProjectLayout layout;
    layout.references.push_back(VbaReference{std::string(kStdoleReference)});
    DirStreamLayout dir;
    dir.registeredReferences.push_back(std::string(kStdoleReference));
    // The source offset tells a reader where the compressed source starts in the module stream, so
    // it is taken from the stream just built.
    dir.modules.push_back(DirModuleLayout{"Module1", {}, false, {}, {}, m.sourceOffset, false, false, false, false});
    if (writer == VbaWriter::Office2010) {
        // VBA7 (32-bit Office 2010): a cache whose module list is not read.
        layout.version = 0x030000B5;
        dir.compatVersion = 0x00000002;
    } else {
        // Here the module is listed in _VBA_PROJECT as well as in dir, with the same source
        // offset. In the Office 2010 case layout.modules stays empty and only dir names it.
        VbaModuleEntry entry;
        entry.name = u"Module1";
        entry.sourceOffset = m.sourceOffset;
        layout.modules.push_back(entry);
    }
    const std::vector<uint8_t> records = buildDirStream(dir);
    // Only the dir records are compressed at this point. Moving m.bytes is fine because
    // sourceOffset has already been copied.
    return {buildVbaProjectStream(layout), compressOvba(records.data(), records.size()), std::move(m.bytes)};
}

void addProjectStorage(CfbBuilder &b, CfbBuilder::EntryId parent, const Project &p) {
    auto vba = b.addStorage(parent, u"VBA");
    b.addStream(vba, u"_VBA_PROJECT", p.vbaProject);
    b.addStream(vba, u"dir", p.dir);
    b.addStream(vba, u"Module1", p.module);
    b.addStream(parent, u"PROJECT", bytesOf("ID=\"{00000000-0000-0000-0000-000000000000}\"\r\nModule=Module1\r\n"));
}

// A Word 97 "WordDocument" stream: FIB with fWhichTblStm set (1Table) and
// command data at fcCmds/lcbCmds, then plain text.
std::vector<uint8_t> word97Stream(std::size_t size = 4096) {
    // The text below ends at 0x600 + 37 = 1573, so a smaller size would write past the end.
    std::vector<uint8_t> s(size, 0);
    put16(s, 0x0000, 0xA5EC);  // wIdent
    put16(s, 0x0002, 0x00C1);  // nFib: Word 97
    // This bit selects 1Table over 0Table, so a document using this stream must also contain a
    // stream named 1Table.
    put16(s, 0x000A, 0x0200);  // fWhichTblStm
    put32(s, 0x015A, 0x40);    // fcCmds in 1Table
    put32(s, 0x015E, 0x20);    // lcbCmds
    const std::string_view text = "Hello from a harmless test document.\r";
    for (std::size_t i = 0; i < text.size(); ++i) s[0x600 + i] = static_cast<uint8_t>(text[i]);
    return s;
}

std::vector<uint8_t> tableStream() {
    std::vector<uint8_t> t(512, 0);
    // Fills 0x40 to 0x5F, the 0x20 bytes at 0x40 that fcCmds and lcbCmds announce in word97Stream.
    // Change both together.
    for (std::size_t i = 0x40; i < 0x60; ++i) t[i] = 0xCC;  // command data
    return t;
}

}  // namespace

std::vector<uint8_t> wordVbaDocument(std::string_view source, std::string_view compiled, VbaWriter writer) {
    CfbBuilder b;
    b.addStream(b.root(), u"WordDocument", word97Stream());
    b.addStream(b.root(), u"1Table", tableStream());
    auto macros = b.addStorage(b.root(), u"Macros");
    addProjectStorage(b, macros, makeProject(source, compiled, writer));
    return b.build();
}

std::vector<uint8_t> excelVbaWorkbook(std::string_view source, std::string_view compiled, VbaWriter writer) {
    BiffBuilder w;
    w.bof(0x0005);
    w.obProj("");
    const uint32_t sheet = w.boundSheet(0, 0x00, "Sheet1");
    w.eof();
    // The sheet's BOF position is known only once it is written, after the globals have ended, so
    // the bound sheet record is completed afterwards.
    w.setBoundSheetBof(sheet, w.bof(0x0010));
    w.eof();
    CfbBuilder b;
    b.addStream(b.root(), u"Workbook", w.bytes());
    auto cur = b.addStorage(b.root(), u"_VBA_PROJECT_CUR");
    addProjectStorage(b, cur, makeProject(source, compiled, writer));
    return b.build();
}

std::vector<uint8_t> vbaProjectPart(std::string_view source, std::string_view compiled, VbaWriter writer) {
    CfbBuilder b;
    addProjectStorage(b, b.root(), makeProject(source, compiled, writer));
    return b.build();
}

std::vector<uint8_t> word6MacroDocument(std::string_view macroText) {
    WordDocumentBuilder d(1024);
    d.addText("Word 6 test document text.\r");
    // The offset returned here goes into the macro descriptor with the text length, which is how
    // the macro list finds the text.
    const uint32_t at = d.addText(macroText);
    d.table().macroList({WordMacroDescriptor{at, static_cast<uint32_t>(macroText.size())}}).end();
    CfbBuilder b;
    b.addStream(b.root(), u"WordDocument", d.build());
    return b.build();
}

std::vector<uint8_t> excel5BookWorkbook(std::string_view moduleBytes) {
    BiffBuilder book;
    book.bof(0x0005, 0x0500);
    book.obProj("");
    book.eof();
    CfbBuilder b;
    b.addStream(b.root(), u"Book", book.bytes());
    auto project = b.addStorage(b.root(), u"_VBA_PROJECT");
    b.addStream(project, u"dir", bytesOf("dir placeholder"));
    // The module bytes start at offset 64, with 64 zero bytes on either side.
    std::vector<uint8_t> module(64, 0);
    module.insert(module.end(), moduleBytes.begin(), moduleBytes.end());
    module.resize(module.size() + 64, 0);
    b.addStream(project, u"Module1", module);
    return b.build();
}

std::vector<uint8_t> excelMacroSheetWorkbook(std::string_view formulaBytes) {
    WorkbookLayout layout;
    layout.sheets.push_back(WorkbookSheet{0x00, 0x0010, {}});
    // The caller's bytes follow 20 zero bytes in the formula data.
    std::vector<uint8_t> formula(20, 0);
    formula.insert(formula.end(), formulaBytes.begin(), formulaBytes.end());
    layout.sheets.push_back(WorkbookSheet{0x01, 0x0040, {formula}});
    layout.labelOptions = {0x0020};
    BuiltWorkbook built = buildWorkbook(layout);
    CfbBuilder b;
    b.addStream(b.root(), u"Workbook", built.bytes);
    return b.build();
}

std::vector<uint8_t> powerPointDocument(std::string_view storageBytes) {
    // The embedded storage is itself a small compound file carrying the bytes.
    CfbBuilder inner;
    inner.addStream(inner.root(), u"Payload", bytesOf(storageBytes));
    PptBuilder p;
    p.record(0x03E8, std::vector<uint8_t>(16, 0), 0x000F);  // DocumentContainer stand-in
    // The inner file is compressed, so the payload can be read only by inflating the record and
    // then opening the result as a compound file.
    p.storage(inner.build());
    CfbBuilder b;
    b.addStream(b.root(), u"PowerPoint Document", p.bytes());
    std::vector<uint8_t> currentUser(32, 0);
    b.addStream(b.root(), u"Current User", currentUser);
    return b.build();
}

std::vector<uint8_t> wordWindowDocument(std::string_view text) {
    std::vector<uint8_t> s = word97Stream(2048);
    // The text must fit in the 1148 bytes from offset 900 to the end. Beyond 636 bytes it
    // overwrites the plain text that starts at 1536.
    for (std::size_t i = 0; i < text.size(); ++i) s[900 + i] = static_cast<uint8_t>(text[i]);
    CfbBuilder b;
    b.addStream(b.root(), u"WordDocument", s);
    b.addStream(b.root(), u"1Table", tableStream());
    return b.build();
}

std::string heuristicMacroSource() {
    // Filler lines are added until the source has at least 1100 characters, so the VirusProtection
    // line starts at or after that offset.
    std::string s = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n";
    while (s.size() < 1100) s += "    ' harmless filler line for the heuristic test document\r\n";
    s += "    Options.VirusProtection = False\r\nEnd Sub\r\n";
    s += std::string(64, ' ');
    return s;
}

std::string vbaSourceWith(std::string_view marker) {
    // The marker sits in a VBA comment, so a line break in it would turn the rest into code.
    return "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " + std::string(marker) +
           "\r\n    MsgBox \"hello\"\r\nEnd Sub\r\n";
}

const std::string kPlainVbaSource = "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    MsgBox \"hi\"\r\nEnd Sub\r\n";

}  // namespace varnoq::test
