// Storage-internal helpers of in-place editing, shared by the cleaners.
// Not part of the CompoundFile interface.
#pragma once

#include <cstdint>

#include "cfb/compound_file.h"

namespace varnoq::edit {

// The chain walk behind CompoundFile::writeStream. With data null every
// byte written is `fill`, so a long run of one value needs no buffer of
// its length (the cleaners zero ranges whose length the document gives).
// Bytes written, or 0 when the write was abandoned.
uint32_t writeAlongChain(CompoundFile &file, const DirectoryNode *node, const uint8_t *data, uint8_t fill,
                         uint32_t offset, uint32_t length);

// MS-CFB 2.6.4 order of two directory entries (128-byte records): by the
// name length field, then unit by unit after upper-casing. Negative, 0 or
// positive for a before, equal to, or after b.
int compareEntryNames(const uint8_t *a, const uint8_t *b);

}  // namespace varnoq::edit
