// Word 6/95 macro tables and the Word text window.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/word/word_document.h"
#include "testing/word_macro_builder.h"

namespace varnoq {
namespace {

using test::WordDocumentBuilder;
using test::WordMacroTable;

std::vector<MacroRecord> parse(const std::vector<uint8_t> &s) {
    return parseWordMacroTable(s.data(), static_cast<uint32_t>(s.size()));
}

struct TableCase {
    const char *what;
    // Fills the table; gets the positions of two macro texts A and B.
    std::function<void(WordMacroTable &, uint32_t a, uint32_t b)> fill;
    std::vector<char> expected;  // 'A', 'B' in record order
};

class WordMacroTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(WordMacroTables, Records) {
    const auto &c = GetParam();
    WordDocumentBuilder doc;
    const uint32_t a = doc.addText("Sub MAIN\r\nMsgBox \"A\"\r\nEnd Sub\r\n");
    const uint32_t b = doc.addText("Sub MAIN\r\nFileSaveAs\r\nEnd Sub");
    c.fill(doc.table(), a, b);
    const auto records = parse(doc.build());
    ASSERT_EQ(records.size(), c.expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].name, u"WordDocument");
        EXPECT_EQ(records[i].offset, c.expected[i] == 'A' ? a : b);
        EXPECT_EQ(records[i].length, c.expected[i] == 'A' ? 31u : 29u);
    }
}

test::WordMacroDescriptor at(uint32_t offset, uint32_t length) { return {offset, length}; }

INSTANTIATE_TEST_SUITE_P(
    Types, WordMacroTables,
    ::testing::Values(
        TableCase{"macroList", [](auto &tb, auto a, auto b) { tb.macroList({at(a, 31), at(b, 29)}).end(); }, {'A', 'B'}},
        TableCase{"namesKeysMenusThenList",
                  [](auto &tb, auto a, auto b) {
                      tb.names({"AutoOpen", "FileSave"}).keys(3).menus(2, 1).macroList({at(b, 29), at(a, 31)}).end();
                  },
                  {'B', 'A'}},
        TableCase{"type2First", [](auto &tb, auto a, auto) { tb.raw({2}).macroList({at(a, 31)}).end(); }, {}},
        TableCase{"lastListWins",
                  [](auto &tb, auto a, auto b) { tb.macroList({at(a, 31)}).keys(1).macroList({at(b, 29)}).end(64); },
                  {'B'}},
        TableCase{"end64KeepsList", [](auto &tb, auto a, auto) { tb.macroList({at(a, 31)}).end(64).keys(1); }, {'A'}},
        TableCase{"unlistedTypeEnds",
                  [](auto &tb, auto a, auto b) { tb.macroList({at(a, 31)}).end(7).macroList({at(b, 29)}); },
                  {'A'}},
        TableCase{"wideNamesWithFiller",
                  [](auto &tb, auto a, auto) { tb.names({"AutoOpen", "", "X"}, true).macroList({at(a, 31)}).end(); },
                  {'A'}},
        TableCase{"namesCount0x8000EndsAtOnce",
                  [](auto &tb, auto a, auto) { tb.names({}, false, 0x8000).macroList({at(a, 31)}).end(); }, {'A'}},
        TableCase{"namesCount0xFFFE",
                  [](auto &tb, auto a, auto) { tb.names({}, false, 0xFFFE).macroList({at(a, 31)}).end(); }, {'A'}},
        TableCase{"menusBZeroNextTypeNotPart",
                  [](auto &tb, auto a, auto) { tb.menus(2, 0).macroList({at(a, 31)}).end(); }, {'A'}},
        TableCase{"menusBZeroExtraTwo",
                  [](auto &tb, auto a, auto) { tb.menus(1, 0, 2, 3).macroList({at(a, 31)}).end(); }, {'A'}},
        TableCase{"menusBZeroExtraTwoB2Zero",
                  [](auto &tb, auto a, auto) { tb.menus(0, 0, 2, 0).macroList({at(a, 31)}).end(); }, {'A'}},
        TableCase{"toolbars", [](auto &tb, auto a, auto) { tb.toolbars({"Tools", ""}).macroList({at(a, 31)}).end(); },
                  {'A'}},
        TableCase{"truncatedListDropsEarlierList",
                  [](auto &tb, auto a, auto) { tb.macroList({at(a, 31)}).raw({1, 0x05, 0x00}); }, {}},
        TableCase{"tableLengthEndsWalk", [](auto &tb, auto a, auto) { tb.macroList({at(a, 31)}); }, {'A'}},
        TableCase{"emptyList", [](auto &tb, auto, auto) { tb.macroList({}).end(); }, {}},
        TableCase{"textBeyondStreamLeftOut",
                  [](auto &tb, auto a, auto b) { tb.macroList({at(a, 31), at(b, 0x7FFFFFFF), at(0xFFFFFFF0, 0x20), at(b, 29)}).end(); },
                  {'A', 'B'}}),
    [](const ::testing::TestParamInfo<TableCase> &p) { return std::string(p.param.what); });

TEST(WordMacroTable, TableEndComparedAsSigned) {
    WordDocumentBuilder doc;
    const uint32_t a = doc.addText("Sub MAIN\r\nMsgBox \"A\"\r\nEnd Sub\r\n");
    doc.table().macroList({{a, 31}});  // no end record: the table length ends the walk
    auto exact = doc.build();
    EXPECT_EQ(parse(exact).size(), 1u);

    // A length one byte longer makes the walk read a type byte past the
    // stream: that drops the list.
    doc.tableLength = static_cast<uint32_t>(exact.size() - a - 31 + 1);
    EXPECT_TRUE(parse(doc.build()).empty());

    // P + N wraps around: the end lies before the first record.
    doc.tableLength = 0xFFFFFFF0u;
    EXPECT_TRUE(parse(doc.build()).empty());
    // P + N at or above 2^31 is negative as a signed number, so the walk
    // stops after the first byte; just below, the end record ends it.
    WordDocumentBuilder ended;
    const uint32_t b = ended.addText("Sub MAIN\r\nEnd Sub");
    ended.table().macroList({{b, 17}}).end();
    ended.tableLength = 0x7FFFFFFFu;
    EXPECT_TRUE(parse(ended.build()).empty());
    ended.tableLength = 0x7FFFFFFFu - static_cast<uint32_t>(exact.size());
    EXPECT_EQ(parse(ended.build()).size(), 1u);
    // Length 1 holds only the first byte.
    doc.tableLength = 1;
    EXPECT_TRUE(parse(doc.build()).empty());
}

TEST(WordMacroTable, FileInformationBlockChecks) {
    WordDocumentBuilder doc(288);
    const uint32_t a = doc.addText("text");
    doc.table().macroList({{a, 4}}).end();
    const auto good = doc.build();
    ASSERT_EQ(parse(good).size(), 1u);
    EXPECT_TRUE(parse(std::vector<uint8_t>(good.begin(), good.begin() + 287)).empty());
    EXPECT_TRUE(parse(std::vector<uint8_t>(good.begin(), good.begin() + 11)).empty());
    EXPECT_TRUE(parseWordMacroTable(nullptr, 300).empty());

    for (uint32_t position : {static_cast<uint32_t>(good.size()), static_cast<uint32_t>(good.size()) + 1,
                              0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(position);
        doc.tablePosition = position;
        EXPECT_TRUE(parse(doc.build()).empty());
    }
}

TEST(WordMacroTable, EveryPrefixStaysInBounds) {
    WordDocumentBuilder doc(300);
    const uint32_t a = doc.addText("Sub MAIN\r\nEnd Sub");
    doc.table().names({"AutoOpen"}, true).keys(2).menus(1, 2).toolbars({"T"}).macroList({{a, 17}, {a, 3}}).end();
    const auto full = doc.build();
    ASSERT_EQ(parse(full).size(), 2u);
    for (std::size_t n = 0; n < full.size(); ++n) {
        auto prefix = std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_LE(parse(prefix).size(), 2u);
    }
}

TEST(WordTextWindow, BytesAfterTheFileInformationBlock) {
    struct Case {
        uint32_t streamLength;
        std::optional<std::pair<uint32_t, uint32_t>> window;
    };
    for (const Case &c : {Case{0, std::nullopt}, Case{897, std::nullopt}, Case{898, {{898, 0}}},
                          Case{1000, {{898, 102}}}, Case{1983, {{898, 1085}}}, Case{1984, {{898, 1086}}},
                          Case{5000, {{898, 1086}}}}) {
        SCOPED_TRACE(c.streamLength);
        const auto w = wordTextWindow(c.streamLength);
        ASSERT_EQ(w.has_value(), c.window.has_value());
        if (w) {
            EXPECT_EQ(w->offset, c.window->first);
            EXPECT_EQ(w->length, c.window->second);
        }
    }
}

}  // namespace
}  // namespace varnoq
