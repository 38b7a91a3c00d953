// Case folding of compound-file names, shared by the directory reader and
// the parsers that look names up (VBA module streams).
#pragma once

#include <string_view>

namespace varnoq {

// Upper case of one UTF-16 unit, for name searches and for the MS-CFB
// 2.6.4 sibling order: ASCII, Latin-1 Supplement, basic Greek and Cyrillic
// (simple one-to-one mappings of the Unicode data for those blocks). Other
// units compare as they are.
char16_t foldNameUnit(char16_t c);

// Case-insensitive whole-name comparison of directory names.
bool namesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace varnoq
