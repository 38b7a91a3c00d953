// Macro removal in place: blanks the infected module's bytes, neutralises
// the records and pointers through which Word and Excel reach their macros
// and detaches the macro storage from the directory tree. Every sector stays
// where it was. 0 when every edit was made (or staged), -1 otherwise.
#pragma once

#include <cstdint>

#include "cfb/compound_file.h"

namespace varnoq {

int32_t removeVbaProject(CompoundFile &file, DirectoryNode *module);
int32_t removeWordMacros(CompoundFile &file, DirectoryNode *wordDocument);
int32_t removeBookMacros(CompoundFile &file, DirectoryNode *book, DirectoryNode *module);
int32_t patchWorkbookRecords(CompoundFile &file, DirectoryNode *workbook);
int32_t clearWordCommands(CompoundFile &file, DirectoryNode *storage);

}  // namespace varnoq
