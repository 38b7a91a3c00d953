// Checks that a compound file's directory keeps the MS-CFB 2.6.4 order in
// every sibling tree: name length first, then upper-cased UTF-16 units. A
// reader that searches a tree by that order (instead of walking it) finds
// exactly the entries of an ordered tree; the cleaning tests check every
// tree the cleaner touched with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnoq::test {

struct CfbOrderProblem {
    int32_t storage = -1;  // entry id of the storage whose tree is wrong
    int32_t entry = -1;    // the entry at fault
    std::string text;
};

// Every problem in the sibling trees that entry 0 reaches, in a directory
// byte image (the directory sectors in chain order, 128-byte entries): an
// entry out of order with an ancestor, a name length that is no name (a
// blanked entry), a link to no entry, an entry reached twice, siblings on
// the root. Empty when every reachable tree is in order.
std::vector<CfbOrderProblem> cfbOrderProblems(const std::vector<uint8_t> &directory);

// The directory byte image of a whole version-3 compound file, read with
// this file's own minimal walk (header DIFAT, DIFAT sectors, FAT, directory
// chain) and independent of the engine. Empty when it cannot be read.
std::vector<uint8_t> cfbDirectoryImage(const std::vector<uint8_t> &file);

// Their GoogleTest assertions: tests/support/cfb_assertions.h.

}  // namespace varnoq::test
