/*
 * Reads the directory out of a compound file image and checks the sibling trees in it.
 * cfbDirectoryImage follows the header, DIFAT and FAT to join the directory sectors into one byte
 * image, and cfbOrderProblems takes such an image and walks it from entry 0. Both walks mark what
 * they have visited, so damaged links that form a loop still end. Problems are collected rather
 * than thrown, and the walk goes on past them.
 */
#include "testing/cfb_order.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "testing/cfb_builder.h"

namespace varnoq::test {

namespace {

constexpr size_t kEntry = 128;
constexpr uint32_t kSector = 512;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

uint16_t get16(const std::vector<uint8_t> &v, size_t at) {
    // No bounds check here: callers make sure that both bytes exist.
    return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}
uint32_t get32(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint32_t>(v[at]) | (static_cast<uint32_t>(v[at + 1]) << 8) |
           (static_cast<uint32_t>(v[at + 2]) << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

std::string printable(const std::u16string &name) {
    std::string out;
    for (char16_t c : name) {
        // Characters outside printable ASCII are written as hex, so a name starting with the
        // control character 5 shows as \x05 in a message.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::vector<CfbOrderProblem> cfbOrderProblems(const std::vector<uint8_t> &dir) {
    std::vector<CfbOrderProblem> problems;
    // A trailing partial entry is ignored: 300 bytes count as two entries.
    const size_t count = dir.size() / kEntry;
    if (count == 0) {
        problems.push_back({-1, -1, "no directory entries"});
        return problems;
    }
    auto nameLength = [&](size_t e) { return get16(dir, e * kEntry + 0x40); };
    auto nameOf = [&](size_t e) {
        std::u16string n;
        // The length field counts bytes and includes the terminator, which the loop leaves out: 10
        // bytes are 5 units, so 4 characters. The cap at 64 keeps a wrong length from reading past
        // the name field.
        const size_t units = std::min<size_t>(nameLength(e), 64) / 2;
        for (size_t i = 0; i + 1 < units; ++i) n.push_back(static_cast<char16_t>(get16(dir, e * kEntry + 2 * i)));
        return n;
    };
    auto link = [&](size_t e, size_t field) { return get32(dir, e * kEntry + field); };
    auto label = [&](size_t e) { return "entry " + std::to_string(e) + " \"" + printable(nameOf(e)) + "\""; };
    // MS-CFB 2.6.4, as the builder lays trees out.
    auto compare = [&](size_t a, size_t b) { return CfbBuilder::compareNames(nameOf(a), nameOf(b)); };

    std::vector<uint8_t> seen(count, 0);
    // The root counts as reached from the start, so a link back to it is reported as a second
    // visit.
    seen[0] = 1;
    if (link(0, 0x44) != kNoStream || link(0, 0x48) != kNoStream)
        problems.push_back({-1, 0, "the root entry has siblings"});
    std::vector<size_t> storages{0};
    while (!storages.empty()) {
        const size_t storage = storages.back();
        storages.pop_back();
        // An entry must sort after low and before high, the nearest ancestors it lies to the right
        // and to the left of. Checking only the parent would miss an entry that is misplaced
        // further up the tree.
        struct Item { uint32_t id; int64_t low, high; };  // bounds: entry ids, -1 none
        std::vector<Item> work{{link(storage, 0x4C), -1, -1}};
        while (!work.empty()) {
            const Item item = work.back();
            work.pop_back();
            auto report = [&](int32_t entry, std::string text) {
                problems.push_back({static_cast<int32_t>(storage), entry, label(storage) + ": " + std::move(text)});
            };
            if (item.id == kNoStream) continue;
            if (item.id >= count) {
                report(-1, "link to no entry (" + std::to_string(item.id) + ")");
                continue;
            }
            const size_t e = item.id;
            // Stopping here is what ends a cycle of links. It also catches an entry shared by two
            // trees.
            if (seen[e]) {
                report(static_cast<int32_t>(e), label(e) + " reached a second time");
                continue;
            }
            seen[e] = 1;
            const uint16_t length = nameLength(e);
            // Without a usable name there is nothing to compare, but the entry's links are still
            // followed below.
            if (length < 2 || length > 64 || length % 2 != 0) {
                report(static_cast<int32_t>(e), label(e) + " has name length " + std::to_string(length));
            } else {
                if (item.low >= 0 && compare(e, static_cast<size_t>(item.low)) <= 0)
                    report(static_cast<int32_t>(e), label(e) + " is right of " + label(static_cast<size_t>(item.low)) +
                                                        " but does not sort after it");
                if (item.high >= 0 && compare(e, static_cast<size_t>(item.high)) >= 0)
                    report(static_cast<int32_t>(e), label(e) + " is left of " + label(static_cast<size_t>(item.high)) +
                                                        " but does not sort before it");
            }
            // Going left, this entry becomes the upper bound; going right, the lower one. If 5 is
            // the top, 3 its left child and 4 the right child of 3, then 4 is checked against low
            // 3 and high 5.
            work.push_back({link(e, 0x44), item.low, static_cast<int64_t>(e)});
            work.push_back({link(e, 0x48), static_cast<int64_t>(e), item.high});
            const uint8_t type = dir[e * kEntry + 0x42];
            // A storage has a tree of its own, which is queued and later walked with fresh bounds.
            if (type == 1 || type == 5) storages.push_back(e);
        }
    }
    return problems;
}

std::vector<uint8_t> cfbDirectoryImage(const std::vector<uint8_t> &file) {
    // The sector shift must be 9, meaning 512-byte sectors, since the offsets below are fixed to
    // that size.
    if (file.size() < kSector || get16(file, 0x1E) != 9) return {};
    auto sectorAt = [&](uint32_t n) -> const uint8_t * {
        // The header takes the first 512 bytes, so sector 0 starts at 512 and sector 2 at 1536.
        // The 64-bit sum cannot wrap for a large sector number.
        const uint64_t at = uint64_t{kSector} + uint64_t{n} * kSector;
        return at + kSector <= file.size() ? file.data() + at : nullptr;
    };
    // FAT sector numbers: the header's 109, then those of the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    for (uint32_t i = 0; i < 109; ++i) fatSectors.push_back(get32(file, 0x4C + 4 * i));
    uint32_t difat = get32(file, 0x44);
    // Three limits end the walk: the header's sector count, a fixed cap for when that count is
    // itself wrong, and the marker values from 0xFFFFFFFA up, which are not sector numbers.
    for (uint32_t k = 0; k < get32(file, 0x48) && k < 1000 && difat < 0xFFFFFFFA; ++k) {
        const uint8_t *s = sectorAt(difat);
        if (!s) break;
        std::vector<uint8_t> block(s, s + kSector);
        // A DIFAT sector holds 127 FAT sector numbers, and its last four bytes, at 508, name the
        // next DIFAT sector.
        for (uint32_t i = 0; i < 127; ++i) fatSectors.push_back(get32(block, 4 * i));
        difat = get32(block, 508);
    }
    const uint32_t fatCount = get32(file, 0x2C);
    auto next = [&](uint32_t n) -> uint32_t {
        // One FAT sector covers 128 sectors: the link for sector 300 is in FAT sector 2, at index
        // 44.
        const uint32_t which = n / 128;
        if (which >= fatCount || which >= fatSectors.size()) return kNoStream;
        const uint8_t *s = sectorAt(fatSectors[which]);
        if (!s) return kNoStream;
        const uint8_t *p = s + 4 * (n % 128);
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    };
    std::vector<uint8_t> image;
    std::vector<uint8_t> visited(file.size() / kSector, 0);
    uint32_t n = get32(file, 0x30);
    while (n < 0xFFFFFFFA && image.size() < 10000u * kSector) {
        const uint8_t *s = sectorAt(n);
        // The null test must come first: it proves that n lies inside the file, and so inside
        // visited. A broken or looping chain ends here, and the sectors gathered so far are
        // returned.
        if (!s || visited[n]) break;
        visited[n] = 1;
        image.insert(image.end(), s, s + kSector);
        n = next(n);
    }
    return image;
}

}  // namespace varnoq::test
