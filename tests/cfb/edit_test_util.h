// Shared by the editing and macro-removal tests: a document built in code,
// written to a fresh temporary file, opened by path and reopened for
// writing, so that every edit goes to a real file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfb/compound_file.h"
#include "tests/cfb/storage_test_util.h"
#include "tests/support/cfb_assertions.h"
#include "testing/cfb_builder.h"
#include "testing/cfb_edit_support.h"
#include "testing/cfb_order.h"

namespace varnoq::test {


class EditedFile {
public:
    // damage, if given, changes the built image before it is written.
    explicit EditedFile(CfbBuilder &builder, const std::function<void(std::vector<uint8_t> &)> &damage = {})
        : path(folder / "doc.bin") {
        before = builder.build();
        layout = builder.built();
        if (damage) damage(before);
        writeFile(path, before);
        EXPECT_EQ(doc.openPath(path), 0);
        EXPECT_TRUE(doc.reopenForWriting());
    }

    // The file as it is now.
    std::vector<uint8_t> now() const { return readFile(path); }
    DirectoryNode *node(std::u16string_view name) const { return findNode(doc, name); }

    TempFolder folder;
    platform::NativePath path;
    std::vector<uint8_t> before;
    CfbLayout layout;
    CompoundFile doc;
};

// A fresh reader over the file as it is now: what a later scan sees.
inline std::unique_ptr<CompoundFile> readAgain(const platform::NativePath &path) {
    auto f = std::make_unique<CompoundFile>();
    EXPECT_EQ(f->openPath(path), 0);
    return f;
}

// Names of a storage's entries (its whole sibling tree), sorted.
inline std::vector<std::string> childNames(const CompoundFile &f, std::u16string_view storage) {
    DirectoryNode *s = storage.empty() ? f.root() : findNode(f, storage);
    std::vector<DirectoryNode *> list;
    if (s) f.listChildren(s, list);
    std::vector<std::string> names = namesOf(list);
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes that differ from the original at every position (an edit of them
// shows in every byte).
inline std::vector<uint8_t> inverted(const std::vector<uint8_t> &original, size_t from, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(original.at(from + i) ^ 0xFF));
    return out;
}

// The image with `data` at stream bytes [from, from + data.size()) of entry,
// along its chain as built.
inline std::vector<uint8_t> withStreamBytes(std::vector<uint8_t> image, const CfbLayout &layout,
                                            CfbBuilder::EntryId entry, uint64_t from, const std::vector<uint8_t> &data) {
    for (size_t i = 0; i < data.size(); ++i) image.at(streamByteOffset(layout, entry, from + i)) = data[i];
    return image;
}

// The image with its directory sectors taken from `source`: for comparing
// everything but the directory, which the tests check through a reader.
inline std::vector<uint8_t> withDirectoryFrom(std::vector<uint8_t> image, const std::vector<uint8_t> &source,
                                              const CfbLayout &layout) {
    for (uint32_t sector : layout.directorySectors) {
        const uint64_t at = cfbSectorOffset(sector);
        for (uint64_t i = 0; i < 512 && at + i < image.size() && at + i < source.size(); ++i) image[at + i] = source[at + i];
    }
    return image;
}

}  // namespace varnoq::test
