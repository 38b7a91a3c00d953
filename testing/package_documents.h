// Small, complete Office Open XML documents for end-to-end tests, in the
// spirit of test_documents.h: each carries a given byte string where one
// package probe looks. With the test-virus strings they are the test
// viruses in package form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_documents.h"  // vbaProjectPart

namespace varnoq::test {

struct PackageOptions {
    bool strict = false;           // Strict OOXML namespaces and relationship types (workbooks)
    bool signature = false;        // a vbaProjectSignature.bin beside the project
};

// .docm: word/document.xml, word/vbaProject.bin (with its .rels naming
// word/vbaData.xml), content types with the macro-enabled main type.
std::vector<uint8_t> docmDocument(std::string_view vbaSource, const PackageOptions &options = {});
// .xlsm: two worksheets around an Excel 4.0 macro sheet "Macro1" (its XML
// carries macroSheetText), defined names (Auto_Open on Macro1, one local to
// each sheet), activeTab/firstSheet on the last sheet, calcChain.xml; with
// vbaSource not empty also xl/vbaProject.bin.
std::vector<uint8_t> xlsmWorkbook(std::string_view vbaSource, std::string_view macroSheetText,
                                  const PackageOptions &options = {});
// .pptm: one slide and ppt/vbaProject.bin.
std::vector<uint8_t> pptmPresentation(std::string_view vbaSource);
// .xlsb: binary workbook parts with a BIFF12 macro sheet carrying the bytes.
std::vector<uint8_t> xlsbWorkbook(std::string_view macroSheetBytes);
// .docx embedding a document as word/embeddings/<name> (an OLE object
// when it is a compound file, a package otherwise).
std::vector<uint8_t> docxEmbedding(const std::vector<uint8_t> &embedded, std::string_view name = "oleObject1.bin");

// Content types of the main parts.
inline constexpr std::string_view kDocmMainType = "application/vnd.ms-word.document.macroEnabled.main+xml";
inline constexpr std::string_view kXlsmMainType = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";

}  // namespace varnoq::test
