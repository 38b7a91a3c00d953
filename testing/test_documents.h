// Small, complete Office documents for end-to-end tests: each carries a
// given byte string where one probe looks, and nothing else of interest.
// With the test-virus strings of the shipped test signatures they are the
// harmless "test viruses" (like the EICAR file, but for macros).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/cfb_builder.h"  // writeFile, readFile

namespace varnoq::test {

// Which Office wrote a VBA project: 2003 lists its modules in the
// performance cache and in the dir stream; 2010 and later write a cache
// version (VBA7, 0x030000B5 here) whose module list the reader does not
// take, so the module is found through the dir stream alone.
enum class VbaWriter { Office2003, Office2010 };

// Word 97-2003 document with a VBA project (Macros/VBA/_VBA_PROJECT, dir and
// one module "Module1" whose compiled part carries `compiled` and whose
// compressed source is `source`), a "1Table" table stream with command data
// (fcCmds/lcbCmds set), and some text.
std::vector<uint8_t> wordVbaDocument(std::string_view source, std::string_view compiled = {},
                                     VbaWriter writer = VbaWriter::Office2003);
// Excel 97-2003 workbook with a VBA project in _VBA_PROJECT_CUR/VBA and an
// ObProj record in the "Workbook" stream.
std::vector<uint8_t> excelVbaWorkbook(std::string_view source, std::string_view compiled = {},
                                      VbaWriter writer = VbaWriter::Office2003);
// A package's vbaProject.bin: a compound file whose root holds the VBA
// storage (one module "Module1" with this source) and PROJECT; written, as
// packages are, by a later Office unless told otherwise.
std::vector<uint8_t> vbaProjectPart(std::string_view source, std::string_view compiled = {},
                                    VbaWriter writer = VbaWriter::Office2010);
// Word 6/95 document whose macro table lists one macro with this text.
std::vector<uint8_t> word6MacroDocument(std::string_view macroText);
// Excel 5/95 workbook: a "Book" stream announcing the project storage
// "_VBA_PROJECT" (empty ObProj), which holds "dir" and "Module1" = moduleBytes.
std::vector<uint8_t> excel5BookWorkbook(std::string_view moduleBytes);
// Excel 97-2003 workbook whose second sheet is an Excel 4.0 macro sheet
// with a Formula record carrying formulaBytes, plus a built-in Auto_Open name.
std::vector<uint8_t> excelMacroSheetWorkbook(std::string_view formulaBytes);
// PowerPoint 97-2003 presentation with one embedded (zlib-compressed)
// storage whose inflated bytes carry storageBytes.
std::vector<uint8_t> powerPointDocument(std::string_view storageBytes);
// Word document whose "WordDocument" stream carries text at position 900
// (inside the window after the 898-byte file information block).
std::vector<uint8_t> wordWindowDocument(std::string_view text);

// A source of at least 1,025 bytes in which Word's macro-virus protection
// is switched off (the heuristic's case).
std::string heuristicMacroSource();

// A small module source carrying `marker` in a comment (a test virus when
// the marker is one of the test strings), and one without any.
std::string vbaSourceWith(std::string_view marker);
extern const std::string kPlainVbaSource;

}  // namespace varnoq::test
