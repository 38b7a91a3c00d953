// Word 6/95 "WordDocument" streams with a macro table: the file
// information block's fcCmds / lcbCmds at 280 / 284 point to a table made
// of the records the tests choose, and macro texts stand in the stream.
//
//   WordDocumentBuilder doc;
//   uint32_t at = doc.addText("Sub MAIN ... End Sub");
//   doc.table().names({"AutoOpen"}).macroList({{at, 20}}).end();
//   std::vector<uint8_t> stream = doc.build();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnoq::test {

struct WordMacroDescriptor {
    uint32_t offset = 0;  // descriptor offset 20: text position in the stream
    uint32_t length = 0;  // descriptor offset 12: text length
};

// Records of a macro table, in order, after its first byte.
class WordMacroTable {
public:
    WordMacroTable &macroList(const std::vector<WordMacroDescriptor> &macros);  // type 1
    // Type 3: n 14-byte entries, then b; when b is 0, `extra` (if given)
    // follows, and when extra is 2, b2 and (b2 > 0) 4 b2 + 1 bytes.
    WordMacroTable &menus(uint8_t n, uint8_t b, std::optional<uint8_t> extra = std::nullopt, uint8_t b2 = 0);
    WordMacroTable &keys(uint16_t count);                                       // type 5
    // Type 16: names of 8-bit or (wide) 16-bit characters. sizeOverride
    // replaces the byte count (measured from the first count's position).
    WordMacroTable &names(const std::vector<std::string> &names, bool wide = false,
                          std::optional<uint16_t> sizeOverride = std::nullopt);
    WordMacroTable &toolbars(const std::vector<std::string> &entries);          // type 17
    WordMacroTable &end(uint8_t type = 18);
    WordMacroTable &raw(const std::vector<uint8_t> &bytes);

    uint8_t firstByte = 0xFF;
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> records_;
};

class WordDocumentBuilder {
public:
    // Zero-filled file information block (at least 288 bytes so that
    // fcCmds / lcbCmds fit) followed by whatever is added.
    explicit WordDocumentBuilder(std::size_t fibSize = 1024);

    uint32_t addText(std::string_view text);  // appended; returns its position
    void writeAt(std::size_t position, const std::vector<uint8_t> &bytes);  // grows as needed
    WordMacroTable &table() { return table_; }

    // Overrides of the file information block fields (defaults: the table
    // appended at the end, its exact length).
    std::optional<uint32_t> tablePosition, tableLength;
    std::vector<uint8_t> build() const;

private:
    std::vector<uint8_t> stream_;
    WordMacroTable table_;
};

}  // namespace varnoq::test
