// The harmless test signatures of the shipped default database (like the
// EICAR test file, but for macros). A document that carries one of these
// strings anywhere in the first 64 KiB of the span its probe matches is
// reported with the entry's name; nothing else about them is special.
//
// Where each string has to sit for its probe:
//   WordTextWindow     bytes 898..1983 of the "WordDocument" stream
//   PowerPointStorage  an inflated embedded storage of a PowerPoint file
//   WordMacro          a Word 6/95 macro body as the probe extracts it
//   VbaModuleStream    a VBA module stream as stored (e.g. in its
//                      performance cache: the compressed source interleaves
//                      flag bytes, so the string would not stay whole there)
//   BookModuleStream   a module stream of an Excel 5/95 project, as stored
//   VbaModuleSource    the decompressed VBA source (e.g. in a comment)
//   MacroSheet         an Excel 4.0 macro sheet of a "Workbook" stream
// The heuristic entry (MacroHeuristic) is never matched: a heuristic
// finding reports its identifier (with an empty name).
#pragma once

#include <cstdint>
#include <string_view>

namespace varnoq::test {

inline constexpr std::string_view kTestStringWordText = "VARNOQ-MACRO-TEST-SIGNATURE-WORD-TEXT";
inline constexpr std::string_view kTestStringPowerPoint = "VARNOQ-MACRO-TEST-SIGNATURE-POWERPOINT-STORAGE";
inline constexpr std::string_view kTestStringWordMacro = "VARNOQ-MACRO-TEST-SIGNATURE-WORDBASIC-MACRO";
inline constexpr std::string_view kTestStringVbaStream = "VARNOQ-MACRO-TEST-SIGNATURE-VBA-MODULE-STREAM";
inline constexpr std::string_view kTestStringBookStream = "VARNOQ-MACRO-TEST-SIGNATURE-BOOK-MODULE-STREAM";
inline constexpr std::string_view kTestStringVbaSource = "VARNOQ-MACRO-TEST-SIGNATURE-VBA-SOURCE";
inline constexpr std::string_view kTestStringMacroSheet = "VARNOQ-MACRO-TEST-SIGNATURE-EXCEL4-MACRO-SHEET";

struct TestSignature {
    uint8_t group;               // signature group the entry is in
    std::string_view name;       // composed virus name reported on a match
    std::string_view pattern;    // the string; empty for the heuristic entry (never matched)
    uint32_t identifier;         // position in the default database
};

// The default database (signatures/default.vsig) in file order; the
// reported virusId is 0x11000000 + identifier.
inline constexpr TestSignature kDefaultSignatures[] = {
    {7, "Virus.Macro.Heuristic", "", 0},
    {1, "Virus.MSWord.VarnoqTest.Text", kTestStringWordText, 1},
    {2, "Virus.MSPPoint.VarnoqTest.Storage", kTestStringPowerPoint, 2},
    {3, "Virus.MSWord.VarnoqTest.WordBasic", kTestStringWordMacro, 3},
    {4, "Virus.MSOffice.VarnoqTest.VbaStream", kTestStringVbaStream, 4},
    {5, "Virus.MSExcel.VarnoqTest.Book", kTestStringBookStream, 5},
    {6, "Virus.MSOffice.VarnoqTest.VbaSource", kTestStringVbaSource, 6},
    {8, "Virus.MSExcel.VarnoqTest.Sheet", kTestStringMacroSheet, 7},
};

inline constexpr uint32_t kHeuristicIdentifier = 0;  // first MacroHeuristic entry

}  // namespace varnoq::test
