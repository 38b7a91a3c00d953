// Shared by the storage tests: a CompoundFile that shows its tables, and
// small helpers around CfbBuilder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "testing/cfb_builder.h"

namespace varnoq::test {

class InspectableFile : public CompoundFile {
public:
    using CompoundFile::difatSectorCount_;
    using CompoundFile::extendedFat_;
    using CompoundFile::fat_;
    using CompoundFile::fatSectorCount_;
    using CompoundFile::header_;
    using CompoundFile::miniFat_;
    using CompoundFile::miniFatSectorCount_;
    using CompoundFile::miniStreamStart_;

    int32_t open(const std::vector<uint8_t> &bytes) {
        return openMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
};

inline std::string utf8(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Names of the nodes, in list order.
inline std::vector<std::string> namesOf(const std::vector<DirectoryNode *> &nodes) {
    std::vector<std::string> out;
    for (const DirectoryNode *n : nodes) out.push_back(utf8(n->nameView()));
    return out;
}

// The first node of that name anywhere in the tree, or null.
inline DirectoryNode *findNode(const CompoundFile &f, std::u16string_view name) {
    std::vector<DirectoryNode *> all;
    f.findAll(f.root(), name, all);
    return all.empty() ? nullptr : all.front();
}

// The whole stream as readStream delivers it for its size.
inline std::vector<uint8_t> readAll(CompoundFile &f, const DirectoryNode *node) {
    std::vector<uint8_t> out(node ? node->size : 0);
    if (out.empty()) return out;
    out.resize(f.readStream(node, 0, static_cast<uint32_t>(out.size()), out.data()));
    return out;
}

}  // namespace varnoq::test
