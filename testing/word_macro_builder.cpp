/*
 * Assembles a "WordDocument" stream from a header block, texts and a macro table. The table's
 * methods append records in call order and return the table for chaining, without checking that
 * the order makes sense. Texts have to be added before the macro list that names them, since their
 * positions come from addText. The final build puts the table behind the stream and then patches
 * its position and length into the header.
 */
#include "testing/word_macro_builder.h"

#include <algorithm>

namespace varnoq::test {

namespace {
void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
// Overwrites four existing bytes without growing the vector, so at + 4 must not exceed its size.
void set32(std::vector<uint8_t> &v, std::size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}
}  // namespace

WordMacroTable &WordMacroTable::macroList(const std::vector<WordMacroDescriptor> &macros) {
    records_.push_back(1);
    put16(records_, static_cast<uint16_t>(macros.size()));
    for (const auto &m : macros) {
        std::vector<uint8_t> d(24, 0);
        d[0] = 0x55;  // unused fields, not zero so nothing relies on zeros
        d[1] = 0x01;
        set32(d, 12, m.length);
        set32(d, 20, m.offset);
        records_.insert(records_.end(), d.begin(), d.end());
    }
    return *this;
}

WordMacroTable &WordMacroTable::menus(uint8_t n, uint8_t b, std::optional<uint8_t> extra, uint8_t b2) {
    records_.push_back(3);
    records_.push_back(n);
    records_.insert(records_.end(), 14u * n, 0x33);
    records_.push_back(b);
    uint8_t tail = b;
    // An extra byte other than 2 ends the record at once. Otherwise the last count written sets
    // the tail: b = 2 gives 9 bytes, and b = 0, extra = 2, b2 = 3 gives 13. A count of 0 leaves no
    // tail at all.
    if (b == 0 && extra) {
        records_.push_back(*extra);
        if (*extra != 2) return *this;
        records_.push_back(b2);
        tail = b2;
    }
    if (tail > 0) records_.insert(records_.end(), 4u * tail + 1, 0x34);
    return *this;
}

WordMacroTable &WordMacroTable::keys(uint16_t count) {
    records_.push_back(5);
    put16(records_, count);
    records_.insert(records_.end(), 12u * count, 0x55);
    return *this;
}

WordMacroTable &WordMacroTable::names(const std::vector<std::string> &list, bool wide,
                                      std::optional<uint16_t> sizeOverride) {
    records_.push_back(16);
    std::vector<uint8_t> entries;
    for (const auto &n : list) {
        // The length is one byte and counts characters in both forms, so names must stay within
        // 255.
        entries.push_back(static_cast<uint8_t>(n.size()));
        if (wide) entries.push_back(0);  // filler byte after the length
        for (char c : n) {
            entries.push_back(static_cast<uint8_t>(c));
            if (wide) entries.push_back(0);
        }
        put16(entries, 0x0101);
    }
    // The section ends S bytes after the position where the first count begins.
    const std::size_t counts = wide ? 4 : 2;
    // The size includes the count fields themselves. {"AutoOpen"} gives 2 + 11 = 13 in the narrow
    // form and 4 + 20 = 24 in the wide one, where the 0xFFFF word counts too.
    const auto size = sizeOverride ? *sizeOverride : static_cast<uint16_t>(counts + entries.size());
    if (wide) put16(records_, 0xFFFF);
    put16(records_, size);
    records_.insert(records_.end(), entries.begin(), entries.end());
    return *this;
}

WordMacroTable &WordMacroTable::toolbars(const std::vector<std::string> &entries) {
    records_.push_back(17);
    put16(records_, static_cast<uint16_t>(entries.size()));
    for (const auto &e : entries) {
        put16(records_, 7);
        records_.push_back(static_cast<uint8_t>(e.size()));
        records_.insert(records_.end(), e.begin(), e.end());
        records_.push_back(0);
    }
    return *this;
}

WordMacroTable &WordMacroTable::end(uint8_t type) {
    records_.push_back(type);
    return *this;
}

WordMacroTable &WordMacroTable::raw(const std::vector<uint8_t> &b) {
    records_.insert(records_.end(), b.begin(), b.end());
    return *this;
}

std::vector<uint8_t> WordMacroTable::bytes() const {
    std::vector<uint8_t> out{firstByte};
    out.insert(out.end(), records_.begin(), records_.end());
    return out;
}

// 288 is the end of the second table field (284 + 4), so the patches in build() stay in range even
// for a smaller fibSize.
WordDocumentBuilder::WordDocumentBuilder(std::size_t fibSize) : stream_(std::max<std::size_t>(fibSize, 288), 0) {
    stream_[0] = 0xDC;  // wIdent of a Word 6/95 file information block
    stream_[1] = 0xA5;
    stream_[2] = 0x65;  // nFib 101 (Word 6)
}

uint32_t WordDocumentBuilder::addText(std::string_view text) {
    const auto at = static_cast<uint32_t>(stream_.size());
    stream_.insert(stream_.end(), text.begin(), text.end());
    return at;
}

void WordDocumentBuilder::writeAt(std::size_t position, const std::vector<uint8_t> &b) {
    // A gap between the old end and the position is filled with zeros; bytes already there are
    // overwritten.
    if (stream_.size() < position + b.size()) stream_.resize(position + b.size(), 0);
    std::copy(b.begin(), b.end(), stream_.begin() + static_cast<std::ptrdiff_t>(position));
}

std::vector<uint8_t> WordDocumentBuilder::build() const {
    // Works on a copy, so the builder can be changed and built again without a second table piling
    // up.
    std::vector<uint8_t> out = stream_;
    const auto table = table_.bytes();
    const auto at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), table.begin(), table.end());
    // Patched last, so anything writeAt put at 280 to 287 is replaced; odd values have to come
    // through the overrides.
    set32(out, 280, tablePosition ? *tablePosition : at);
    set32(out, 284, tableLength ? *tableLength : static_cast<uint32_t>(table.size()));
    return out;
}

}  // namespace varnoq::test
