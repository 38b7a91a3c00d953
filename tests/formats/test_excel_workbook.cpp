// BIFF walks of "Book" and "Workbook" streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/excel/biff_records.h"
#include "formats/excel/excel_workbook.h"
#include "testing/biff_builder.h"

namespace varnoq {
namespace {

using test::BiffBuilder;
using test::WorkbookLayout;
using test::WorkbookSheet;

std::vector<std::u16string> bookNames(const BiffBuilder &b) {
    return parseBookProjectNames(b.bytes().data(), b.size());
}

// The reader every walk uses: a record is handed out while its header
// fits, whatever its data; the walks' own stricter rules sit on top.
TEST(BiffRecordReader, HeaderFitsDataMayRunPastTheEnd) {
    BiffBuilder b;
    b.record(0x0042, {1, 2});                      // fits
    b.recordWithLength(0x0085, 10, {1, 2, 3});     // data runs past the end
    struct Seen {
        uint64_t position;
        uint16_t type;
        bool fits;
        uint32_t available;
        bool operator==(const Seen &) const = default;
    };
    auto walk = [](const std::vector<uint8_t> &bytes, uint64_t from = 0) {
        biff::RecordReader reader(bytes.data(), bytes.size(), from);
        std::vector<Seen> seen;
        while (const auto r = reader.next())
            seen.push_back({r->position, r->type, reader.fits(*r), reader.available(*r)});
        return seen;
    };
    EXPECT_EQ(walk(b.bytes()), (std::vector<Seen>{{0, 0x0042, true, 2}, {6, 0x0085, false, 3}}));
    EXPECT_EQ(walk(b.bytes(), 6), (std::vector<Seen>{{6, 0x0085, false, 3}}));
    EXPECT_TRUE(walk(b.bytes(), b.size() - 3).empty());  // three bytes: no header

    BiffBuilder e;
    e.record(0x0042, {});
    e.eof();
    e.record(0x0042, {});
    EXPECT_EQ(walk(e.bytes()), (std::vector<Seen>{{0, 0x0042, true, 0}}));  // EOF ends the walk, unseen
    EXPECT_TRUE(biff::RecordReader(nullptr, 100).next() == std::nullopt);
}

TEST(BookProjectNames, ObProjRecords) {
    BiffBuilder b;
    b.bof(0x0005, 0x0500);
    b.obProj("");
    b.record(0x0042, {0xE4, 0x04});
    b.obProj("Proj1");
    b.obProj(std::string("AB\0CD", 5));
    b.obProj(std::string("\0X", 2));
    b.eof();
    b.obProj("AfterEof");
    EXPECT_EQ(bookNames(b), (std::vector<std::u16string>{u"_VBA_PROJECT", u"Proj1", u"AB", u""}));
}

TEST(BookProjectNames, WalkWhileAHeaderFits) {
    BiffBuilder b;
    b.obProj("First");
    b.recordWithLength(0x00D3, 40, {'C', 'u', 't'});  // data cut by the end of the stream
    EXPECT_EQ(bookNames(b), (std::vector<std::u16string>{u"First", u"Cut"}));

    BiffBuilder c;
    c.obProj("One");
    c.rawBytes({0xD3, 0x00, 0x00});  // three bytes: no header
    EXPECT_EQ(bookNames(c), (std::vector<std::u16string>{u"One"}));

    BiffBuilder d;
    d.obProj("Last");
    d.recordWithLength(0x00D3, 0, {});  // header exactly at the end: still read
    EXPECT_EQ(bookNames(d), (std::vector<std::u16string>{u"Last", u"_VBA_PROJECT"}));
    EXPECT_TRUE(parseBookProjectNames(nullptr, 10).empty());
}

TEST(MacroSheets, OnlyMacroSheetsWithAMacroSheetBof) {
    struct Case {
        uint8_t boundSheetType;
        uint16_t bofType;
        bool candidate;
    };
    for (const Case &c : {Case{0x01, 0x0040, true}, Case{0x01, 0x0010, false}, Case{0x06, 0x0040, false},
                          Case{0x00, 0x0040, false}, Case{0x02, 0x0040, false}}) {
        SCOPED_TRACE(testing::Message() << int{c.boundSheetType} << " " << c.bofType);
        WorkbookLayout l;
        l.sheets = {{0x00, 0x0010, {}}, {c.boundSheetType, c.bofType, {{1, 2, 3}}}};
        const auto w = test::buildWorkbook(l);
        const auto found = findMacroSheets(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()));
        ASSERT_EQ(found.size(), c.candidate ? 1u : 0u);
        if (c.candidate) {
            EXPECT_EQ(found[0].boundSheetPosition, w.boundSheets[1]);
            EXPECT_EQ(found[0].bofPosition, w.bofs[1]);
        }
    }
}

TEST(MacroSheets, SeveralInStreamOrder) {
    WorkbookLayout l;
    l.sheets = {{0x01, 0x0040, {}}, {0x00, 0x0010, {}}, {0x01, 0x0040, {}}};
    const auto w = test::buildWorkbook(l);
    const auto found = findMacroSheets(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].bofPosition, w.bofs[0]);
    EXPECT_EQ(found[1].bofPosition, w.bofs[2]);
}

TEST(MacroSheets, FitRuleAndEof) {
    // The macro sheet comes first, its BoundSheet8 last in the stream.
    BiffBuilder b;
    const auto bof = b.bof(0x0040);
    b.formula({9, 9});
    b.record(0x0033, {0, 0});
    b.boundSheet(bof, 0x01, "M");
    const auto n = b.size();
    // Ending exactly at the end of the stream: not examined.
    EXPECT_TRUE(findMacroSheets(b.bytes().data(), n).empty());
    b.rawBytes({0});
    EXPECT_EQ(findMacroSheets(b.bytes().data(), n + 1).size(), 1u);

    BiffBuilder e;
    const auto bof2 = e.bof(0x0040);
    e.eof();
    e.boundSheet(bof2, 0x01);
    e.rawBytes({0, 0});
    EXPECT_TRUE(findMacroSheets(e.bytes().data(), e.size()).empty());  // after EOF
}

TEST(MacroSheets, BofPositionBounds) {
    // BoundSheet8 pointing at bytes whose BOF type field ends exactly at the
    // end of the stream, and one beyond it.
    BiffBuilder b;
    const auto sheet = b.boundSheet(0, 0x01);
    b.boundSheet(0xFFFFFFF0u, 0x01);  // BOF outside the stream: passed over
    b.rawBytes({0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x40, 0x00});  // BOF header + version + type 0x0040
    const uint32_t p = b.size() - 8;
    b.setBoundSheetBof(sheet, p);
    const auto found = findMacroSheets(b.bytes().data(), b.size());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bofPosition, p);
    EXPECT_EQ(found[0].boundSheetPosition, sheet);
    // A BoundSheet8 too short to hold its type is passed over.
    BiffBuilder s;
    s.record(0x0085, {0, 0, 0, 0, 0});
    s.rawBytes({0});
    EXPECT_TRUE(findMacroSheets(s.bytes().data(), s.size()).empty());
}

TEST(MacroSheets, Neutralisation) {
    WorkbookLayout l;
    l.sheets = {{0x01, 0x0040, {{1, 2, 3, 4}, {5, 6}}}, {0x00, 0x0010, {{7, 8}}}};
    l.labelOptions = {0x0020, 0x0000, 0x0021};
    const auto w = test::buildWorkbook(l);
    const auto n = static_cast<uint32_t>(w.bytes.size());
    const auto found = findMacroSheets(w.bytes.data(), n);
    ASSERT_EQ(found.size(), 1u);

    auto type16 = [](const std::vector<uint8_t> &v, uint32_t at) { return static_cast<uint16_t>(v[at] | (v[at + 1] << 8)); };
    auto dataZero = [](const std::vector<uint8_t> &v, uint32_t at) {
        const uint32_t len = static_cast<uint32_t>(v[at + 2] | (v[at + 3] << 8));
        for (uint32_t i = 0; i < len; ++i)
            if (v[at + 4 + i] != 0) return false;
        return true;
    };

    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean);
        auto copy = w.bytes;
        neutraliseMacroSheet(copy.data(), n, found[0], clean);
        ASSERT_EQ(copy.size(), w.bytes.size());
        // Built-in names lose their data either way; others are left.
        EXPECT_TRUE(dataZero(copy, w.labels[0]));
        EXPECT_EQ(type16(copy, w.labels[0]), 0x0018);
        EXPECT_FALSE(dataZero(copy, w.labels[1]));
        EXPECT_TRUE(dataZero(copy, w.labels[2]));
        // The worksheet after the macro sheet's EOF is untouched.
        EXPECT_EQ(type16(copy, w.formulas[1][0]), 0x0006);
        EXPECT_FALSE(dataZero(copy, w.formulas[1][0]));
        if (clean) {
            for (uint32_t f : w.formulas[0]) {
                EXPECT_EQ(type16(copy, f), 0x0022);
                EXPECT_TRUE(dataZero(copy, f));
            }
            EXPECT_EQ(type16(copy, w.bofs[0] + 6), 0x0010);
            EXPECT_EQ(copy[w.boundSheets[0] + 4 + 5], 0x00);
            EXPECT_TRUE(findMacroSheets(copy.data(), n).empty());
        } else {
            auto expected = w.bytes;
            for (uint32_t at : {w.labels[0], w.labels[2]})
                std::fill(expected.begin() + at + 4, expected.begin() + at + 4 + type16(w.bytes, at + 2), 0);
            EXPECT_EQ(copy, expected);
        }
    }
}

}  // namespace
}  // namespace varnoq
