/*
 * Builds whole Office Open XML packages in memory. Each public function hands its parts to a
 * PackageBuilder (content types, root relationships, main part with its relationships, then what
 * these name) and returns the bytes of build(). A reader gets from _rels/.rels to the main part
 * and from there, through that part's own .rels, to the macro project, macro sheet or embedded
 * file. Part names, overrides and relationship targets are separate strings that must agree, so
 * renaming a part means changing all of them. The functions share only constants and small text
 * helpers, and VBA projects come from vbaProjectPart.
 */
#include "testing/package_documents.h"

#include "testing/package_builder.h"

namespace varnoq::test {

namespace {

constexpr std::string_view kRelsType = "application/vnd.openxmlformats-package.relationships+xml";
constexpr std::string_view kVbaProjectType = "application/vnd.ms-office.vbaProject";
constexpr std::string_view kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// Quotes pass through unchanged, so the result belongs in element text and not in an attribute
// value.
std::string escapeText(std::string_view s) {
    std::string out;
    for (const char c : s) {
        // Each input character is looked at once and the output is not scanned again, so "a<b"
        // becomes "a&lt;b" and the new ampersand is not escaped a second time.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A std::string and not a string_view, because the callers start their concatenations with it and
// two literals cannot be added. It is built at start-up, so a static initializer in another source
// file must not rely on it.
const std::string kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

std::string wordBody(std::string_view text) {
    return kXmlDeclaration +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
           escapeText(text) + "</w:t></w:r></w:p></w:body></w:document>";
}

}  // namespace

std::vector<uint8_t> docmDocument(std::string_view vbaSource, const PackageOptions &options) {
    // word/vbaProject.bin has no override because the "bin" default already gives it the VBA
    // project type. vbaData.xml needs one, or it would count as plain application/xml.
    Pairs overrides = {{"/word/document.xml", std::string(kDocmMainType)},
                       {"/word/vbaData.xml", "application/vnd.ms-word.vbaData+xml"}};
    // These relationships belong to word/vbaProject.bin, so the targets are relative to word/ and
    // "vbaData.xml" means word/vbaData.xml.
    std::vector<RelationshipEntry> projectRels = {{"rId1", std::string(reltype::kWordVbaData), "vbaData.xml"}};
    if (options.signature) {
        // The signature also ends in .bin, so without this override the default would declare it a
        // second VBA project.
        overrides.emplace_back("/word/vbaProjectSignature.bin", "application/vnd.ms-office.vbaProjectSignature");
        projectRels.push_back({"rId2", std::string(reltype::kVbaSignature), "vbaProjectSignature.bin"});
    }
    PackageBuilder p;
    // An override for a part name takes precedence over the default for its extension.
    p.add("[Content_Types].xml", contentTypesXml({{"rels", std::string(kRelsType)},
                                                  {"xml", "application/xml"},
                                                  {"bin", std::string(kVbaProjectType)}},
                                                 overrides));
    p.add("_rels/.rels", relationshipsXml({{"rId1", std::string(reltype::kOfficeDocument), "word/document.xml"}}));
    p.add("word/document.xml", wordBody("Hello from a harmless test document."));
    p.add("word/_rels/document.xml.rels", relationshipsXml({{"rId1", std::string(reltype::kVbaProject), "vbaProject.bin"}}));
    p.add("word/vbaProject.bin", vbaProjectPart(vbaSource));
    p.add("word/_rels/vbaProject.bin.rels", relationshipsXml(projectRels));
    p.add("word/vbaData.xml", kXmlDeclaration +
                                  "<wne:vbaSuppData xmlns:wne=\"http://schemas.microsoft.com/office/word/2006/wordml\">"
                                  "<wne:mcds/></wne:vbaSuppData>");
    // Added under the same condition as the override and rId2 above. With only one of the two
    // blocks active, the package would name a part it lacks or carry one that nothing points to.
    if (options.signature) p.add("word/vbaProjectSignature.bin", std::vector<uint8_t>(64, 0x5A));
    return p.build();
}

std::vector<uint8_t> xlsmWorkbook(std::string_view vbaSource, std::string_view macroSheetText,
                                  const PackageOptions &options) {
    const std::string main = options.strict ? "http://purl.oclc.org/ooxml/spreadsheetml/main"
                                            : "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = options.strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships"
                                           : "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // The strict workbook binds its namespaces to other prefixes: only the
    // URIs count.
    const std::string x = options.strict ? "x:" : "";
    // Both prefixes include their colon, so "<" + x + "workbook" gives "<x:workbook" or
    // "<workbook". r is never empty, since an attribute without a prefix does not take the default
    // namespace and the sheet's id would lose its meaning.
    const std::string r = options.strict ? "rel:" : "r:";
    // The prefixes declared here must match the values of x and r above, or the workbook XML is no
    // longer well-formed with regard to namespaces.
    const std::string xmlns = options.strict ? "xmlns:x=\"" + main + "\" xmlns:rel=\"" + rel + "\""
                                             : "xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"";
    // activeTab, firstSheet and localSheetId are zero-based positions in the sheets list, not
    // sheetId values. The order is Sheet1 (0), Macro1 (1), Sheet2 (2), so localSheetId 2 belongs
    // to Sheet2, whose sheetId is 3. Inserting or moving a sheet shifts all of these numbers.
    const std::string workbook =
        kXmlDeclaration + "<" + x + "workbook " + xmlns + "><" + x + "bookViews><" + x +
        "workbookView activeTab=\"2\" firstSheet=\"2\"/></" + x + "bookViews><" + x + "sheets><" + x +
        "sheet name=\"Sheet1\" sheetId=\"1\" " + r + "id=\"rId1\"/><" + x + "sheet name=\"Macro1\" sheetId=\"2\" " + r +
        "id=\"rId2\"/><" + x + "sheet name=\"Sheet2\" sheetId=\"3\" " + r + "id=\"rId3\"/></" + x + "sheets><" + x +
        "definedNames><" + x + "definedName name=\"Auto_Open\">Macro1!$A$1</" + x + "definedName><" + x +
        "definedName name=\"Local1\" localSheetId=\"0\">Sheet1!$A$1</" + x + "definedName><" + x +
        "definedName name=\"Local2\" localSheetId=\"1\">Sheet1!$B$1</" + x + "definedName><" + x +
        "definedName name=\"Local3\" localSheetId=\"2\">Sheet2!$A$1</" + x + "definedName></" + x + "definedNames></" +
        x + "workbook>";
    // The text is stored as an inline string, so the package needs no shared strings part.
    // Worksheets use the main namespace as their default in strict mode too; only workbook.xml
    // changes its prefixes.
    auto sheet = [&](std::string_view text) {
        return kXmlDeclaration + "<worksheet xmlns=\"" + main + "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
               escapeText(text) + "</t></is></c></row></sheetData></worksheet>";
    };
    // Only the root element is in the Excel 2006 namespace; its children fall under the default
    // main namespace. The text becomes the formula of A1, so a "&" or "<" in it appears escaped in
    // the raw part and reads as given only after XML parsing.
    const std::string macroSheet = kXmlDeclaration + "<xm:macrosheet xmlns=\"" + main +
                                   "\" xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\"><sheetData>"
                                   "<row r=\"1\"><c r=\"A1\"><f>" + escapeText(macroSheetText) +
                                   "</f></c></row></sheetData></xm:macrosheet>";
    // Ends in a slash so that a type name can be appended. Worksheets, calcChain and the office
    // document follow the strict setting this way, while the macro sheet and VBA project types are
    // the same constants in both modes.
    const std::string relBase = options.strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/"
                                               : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

    // The parts listed here all end in .xml and would otherwise be application/xml. The macro
    // sheet and the first worksheet are both called sheet1.xml, so only the folder tells them
    // apart.
    Pairs overrides = {{"/xl/workbook.xml", std::string(kXlsmMainType)},
                       {"/xl/worksheets/sheet1.xml", std::string(kWorksheetType)},
                       {"/xl/worksheets/sheet2.xml", std::string(kWorksheetType)},
                       {"/xl/macrosheets/sheet1.xml", "application/vnd.ms-excel.macrosheet+xml"},
                       {"/xl/calcChain.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"}};
    // rId1 to rId3 are the ids that the sheet elements in workbook.xml refer to. The target of
    // rId3 starts with a slash and counts from the package root, while the others are relative to
    // xl/; a reader has to resolve both forms.
    std::vector<RelationshipEntry> workbookRels = {{"rId1", relBase + "worksheet", "worksheets/sheet1.xml"},
                                                  {"rId2", std::string(reltype::kMacroSheet), "macrosheets/sheet1.xml"},
                                                  {"rId3", relBase + "worksheet", "/xl/worksheets/sheet2.xml"},
                                                  {"rId4", relBase + "calcChain", "calcChain.xml"}};
    // An empty source leaves out both this relationship and the part below, so the two conditions
    // must stay the same. The "bin" default is declared either way.
    if (!vbaSource.empty()) workbookRels.push_back({"rId5", std::string(reltype::kVbaProject), "vbaProject.bin"});

    PackageBuilder p;
    p.add("[Content_Types].xml", contentTypesXml({{"rels", std::string(kRelsType)},
                                                  {"xml", "application/xml"},
                                                  {"bin", std::string(kVbaProjectType)}},
                                                 overrides));
    p.add("_rels/.rels", relationshipsXml({{"rId1", relBase + "officeDocument", "xl/workbook.xml"}}));
    p.add("xl/workbook.xml", workbook);
    p.add("xl/_rels/workbook.xml.rels", relationshipsXml(workbookRels));
    p.add("xl/worksheets/sheet1.xml", sheet("First sheet"));
    p.add("xl/worksheets/sheet2.xml", sheet("Second sheet"));
    p.add("xl/macrosheets/sheet1.xml", macroSheet);
    // The i attribute is a sheetId, so 2 means Macro1, whose cell A1 holds the formula.
    p.add("xl/calcChain.xml", kXmlDeclaration + "<calcChain xmlns=\"" + main + "\"><c r=\"A1\" i=\"2\"/></calcChain>");
    if (!vbaSource.empty()) p.add("xl/vbaProject.bin", vbaProjectPart(vbaSource));
    return p.build();
}

std::vector<uint8_t> pptmPresentation(std::string_view vbaSource) {
    PackageBuilder p;
    // ppt/vbaProject.bin gets its type from the "bin" default, so only the presentation and the
    // slide are overridden.
    p.add("[Content_Types].xml",
          contentTypesXml({{"rels", std::string(kRelsType)}, {"xml", "application/xml"}, {"bin", std::string(kVbaProjectType)}},
                          {{"/ppt/presentation.xml", "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml"},
                           {"/ppt/slides/slide1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slide+xml"}}));
    p.add("_rels/.rels", relationshipsXml({{"rId1", std::string(reltype::kOfficeDocument), "ppt/presentation.xml"}}));
    // Slide ids start at 256 in PresentationML, so a smaller number would be out of range. r:id
    // points to the slide through presentation.xml.rels.
    p.add("ppt/presentation.xml",
          kXmlDeclaration +
              "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
              "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><p:sldIdLst>"
              "<p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>");
    p.add("ppt/_rels/presentation.xml.rels",
          relationshipsXml({{"rId1", std::string(reltype::kSlide), "slides/slide1.xml"},
                            {"rId2", std::string(reltype::kVbaProject), "vbaProject.bin"}}));
    p.add("ppt/slides/slide1.xml", kXmlDeclaration +
                                       "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">"
                                       "<p:cSld/></p:sld>");
    p.add("ppt/vbaProject.bin", vbaProjectPart(vbaSource));
    return p.build();
}

std::vector<uint8_t> xlsbWorkbook(std::string_view macroSheetBytes) {
    // BIFF12 records (MS-XLSB 2.1.4): BrtBeginBook / BrtEndBook stand-ins
    // around nothing; the macro sheet carries the bytes in a record body.
    std::vector<uint8_t> workbook = {0x83, 0x01, 0x00, 0x84, 0x01, 0x00};
    // The literal contains a zero byte, so its length is given explicitly; without it the string
    // would end after two bytes. BIFF12 sizes carry seven bits per byte with the high bit as
    // continuation, so this single size byte holds 0 to 127: 20 macro bytes give 0x14.
    std::string sheetText = std::string("\x81\x01\x00\x08", 4) + static_cast<char>(macroSheetBytes.size());
    sheetText += macroSheetBytes;
    // The count of 3 keeps the closing zero, which is the length field of the last record.
    sheetText += std::string("\x82\x01\x00", 3);
    const std::vector<uint8_t> sheet(sheetText.begin(), sheetText.end());
    PackageBuilder p;
    // There is no "bin" default here, so each .bin part needs its own override.
    p.add("[Content_Types].xml",
          contentTypesXml({{"rels", std::string(kRelsType)}, {"xml", "application/xml"}},
                          {{"/xl/workbook.bin", "application/vnd.ms-excel.sheet.binary.macroEnabled.main"},
                           {"/xl/macrosheets/sheet1.bin", "application/vnd.ms-excel.macrosheet"}}));
    p.add("_rels/.rels", relationshipsXml({{"rId1", std::string(reltype::kOfficeDocument), "xl/workbook.bin"}}));
    p.add("xl/workbook.bin", workbook);
    p.add("xl/_rels/workbook.bin.rels",
          relationshipsXml({{"rId1", std::string(reltype::kMacroSheet), "macrosheets/sheet1.bin"}}));
    p.add("xl/macrosheets/sheet1.bin", sheet);
    return p.build();
}

std::vector<uint8_t> docxEmbedding(const std::vector<uint8_t> &embedded, std::string_view name) {
    // The first two bytes of the compound file signature decide. D0 CF 11 E0 counts as OLE, while
    // a ZIP starting with "PK" or an input shorter than four bytes is treated as a package.
    const bool ole = embedded.size() >= 4 && embedded[0] == 0xD0 && embedded[1] == 0xCF;
    Pairs overrides = {{"/word/document.xml",
                        "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}};
    // A compound file takes the "bin" default and so depends on a name ending in .bin. Anything
    // else is declared a macro-enabled Word document by its part name, which also wins over the
    // default when the name is oleObject1.bin.
    if (!ole) overrides.emplace_back("/word/embeddings/" + std::string(name), "application/vnd.ms-word.document.macroEnabled.12");
    PackageBuilder p;
    p.add("[Content_Types].xml",
          contentTypesXml({{"rels", std::string(kRelsType)},
                           {"xml", "application/xml"},
                           {"bin", "application/vnd.openxmlformats-officedocument.oleObject"}},
                          overrides));
    p.add("_rels/.rels", relationshipsXml({{"rId1", std::string(reltype::kOfficeDocument), "word/document.xml"}}));
    p.add("word/document.xml", wordBody("A document with an embedded one."));
    p.add("word/_rels/document.xml.rels",
          relationshipsXml({{"rId1", std::string(ole ? reltype::kOleObject : reltype::kPackage),
                             "embeddings/" + std::string(name)}}));
    p.add("word/embeddings/" + std::string(name), embedded);
    return p.build();
}

}  // namespace varnoq::test
