// The heuristic scan of VBA source.
#include <gtest/gtest.h>

#include <string>

#include "engine/signatures/macro_heuristics.h"

namespace varnoq {
namespace {

bool scan(const std::string &text) {
    return scanMacroHeuristics(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()));
}
// Forty trailing spaces keep every character of interest at a scanned position.
bool scanPadded(const std::string &text) { return scan(text + std::string(40, ' ')); }

struct Case {
    const char *text;
    bool hit;
};

class Heuristics : public ::testing::TestWithParam<Case> {};

TEST_P(Heuristics, Statement) { EXPECT_EQ(scanPadded(GetParam().text), GetParam().hit) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Heuristics,
    ::testing::Values(
        Case{"Options.VirusProtection = False", true},
        Case{"Options.VirusProtection = True", false},
        Case{"Options.SaveNormalPrompt = 1", false},
        Case{"Options.SaveNormalPrompt = false", true},
        Case{"Options.VirusProtection = 0", true},
        Case{"options.virusprotection = (0)", true},
        Case{"Options.VirusProtection=False", true},
        Case{"Options.VirusProtection == 0", false},
        Case{"Options.VirusProtection\t=\tFalse", true},
        Case{"x = Options.VirusProtection", true},
        Case{"x = Options.SaveNormalPrompT", false},
        Case{"x = Options.SaveNormalPrompt", true},
        Case{"If Options.VirusProtection Then\r\n  y = 5\r\n", true},
        Case{"If Options.VirusProtection Then\r\n  y = True\r\n  z = 0\r\n", false},
        Case{"Options.VirusProtection\r\n.MacroCopy\r\ny = 0", false},
        Case{"Options.VirusProtection\r\ny = 0", true},
        Case{"x = 1 ' note\nOptions.VirusProtection", true},
        Case{"x = 1 ' note\r\nOptions.VirusProtection", false},
        Case{"x = 1\r\nOptions.VirusProtection", false},
        Case{"x =\nOptions.VirusProtection", false},
        Case{"MsgBox \"Options.VirusProtection = False\"", false},
        Case{"' Options.VirusProtection = False", false},
        Case{"x = \"a\" : Options.VirusProtection", true},
        Case{"Application.MacroCopy \"a:AutoOpen\", \"Global:AutoOpen\"", true},
        Case{"Application.MacroCopy \"a:AutoOpen\", \"global:AutoOpen\"", false},
        Case{"Application.OrganizerCopy Source:=x, Destination:=NormalTemplate", false},
        Case{"x = 5. y", false},
        Case{"Sub AutoOpen()\r\nEnd Sub", false}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::to_string(p.index); });

TEST(HeuristicsWindow, GlobalFrom91BeforeTo108AfterTheFullStop) {
    struct Window {
        int distance;  // start of "Global:" relative to the full stop of ".MacroCopy"
        bool hit;
    };
    for (const Window &w : {Window{-92, false}, Window{-91, true}, Window{-7, true}, Window{108, true},
                            Window{109, false}}) {
        SCOPED_TRACE(w.distance);
        std::string text(300, 'x');
        const std::size_t stop = 120;
        text.replace(stop, 10, ".MacroCopy");
        text.replace(static_cast<std::size_t>(static_cast<int>(stop) + w.distance), 7, "Global:");
        EXPECT_EQ(scanPadded(text), w.hit);
    }
    // "Global:" starting before the text begins is not looked for.
    EXPECT_TRUE(scanPadded("Global:.MacroCopy"));
}

TEST(HeuristicsWindow, LastFortyBytesStartNothing) {
    // The keyword's full stop at position 4 of a 44-byte text lies in the
    // last 40 bytes; one more byte of text brings it in.
    const std::string statement = "x = .VirusProtection";
    EXPECT_FALSE(scan(statement + std::string(24, ' ')));
    EXPECT_TRUE(scan(statement + std::string(25, ' ')));
    // A value character in the last 40 bytes is not judged either.
    EXPECT_FALSE(scan("Options.VirusProtection = F" + std::string(39, ' ')));
    EXPECT_TRUE(scan("Options.VirusProtection = F" + std::string(40, ' ')));
    EXPECT_FALSE(scanMacroHeuristics(nullptr, 1000));
    EXPECT_FALSE(scan(std::string(40, 'x')));
}

}  // namespace
}  // namespace varnoq
