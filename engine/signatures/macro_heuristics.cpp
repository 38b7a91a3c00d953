#include "engine/signatures/macro_heuristics.h"

#include <cstddef>
#include <string_view>

namespace varnoq {

namespace {

constexpr uint32_t kTail = 40;              // the last 40 bytes never start anything
constexpr std::ptrdiff_t kGlobalBefore = 91; // "Global:" is sought from 91 before the full stop ...
constexpr std::ptrdiff_t kGlobalAfter = 108; // ... to 108 after it
constexpr std::string_view kVirusProtection = ".VirusProtection";
constexpr std::string_view kSaveNormalPrompt = ".SaveNormalPrompt";
constexpr std::string_view kMacroCopy = ".MacroCopy";
constexpr std::string_view kGlobal = "Global:";

enum class Mode { Code, Comment, String, AfterEquals };

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

// Keywords are compared without regard to letter case; the caller keeps
// every keyword inside the text (positions start at least 40 bytes before
// its end, the longest keyword has 17).
bool keywordAt(const uint8_t *text, std::size_t pos, std::string_view keyword) {
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        if (lower(text[pos + i]) != lower(static_cast<uint8_t>(keyword[i]))) return false;
    }
    return true;
}

// "Global:" exactly, at each start from 91 before to 108 after the full
// stop where all 7 characters lie inside the text.
bool globalNear(const uint8_t *text, std::size_t length, std::size_t stop) {
    for (std::ptrdiff_t d = -kGlobalBefore; d <= kGlobalAfter; ++d) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(stop) + d;
        if (start < 0 || static_cast<std::size_t>(start) + kGlobal.size() > length) continue;
        if (std::string_view(reinterpret_cast<const char *>(text) + start, kGlobal.size()) == kGlobal) return true;
    }
    return false;
}

}  // namespace

bool scanMacroHeuristics(const uint8_t *text, uint32_t length) {
    if (text == nullptr || length <= kTail) return false;
    const std::size_t last = length - kTail;  // positions 0 .. length - 41
    Mode mode = Mode::Code;
    bool assigned = false;  // an assignment sign was seen on the current line
    bool pending = false;   // a protection setting awaits its value

    // In Code mode: judges c as a value of a pending setting. true = hit.
    auto judgeValue = [&](uint8_t c) {
        if (!pending || !assigned) return false;
        if (c == 'T' || c == '1') {
            pending = false;
            return false;
        }
        return true;
    };

    std::size_t i = 0;
    while (i < last) {
        const uint8_t c = text[i];
        switch (mode) {
        case Mode::Comment:
            if (c == '\r' || c == '\n') mode = Mode::Code;
            ++i;
            continue;
        case Mode::String:
            if (c == '"') mode = Mode::Code;
            ++i;
            continue;
        case Mode::AfterEquals:
            mode = Mode::Code;
            if (c == '=') {  // a comparison, no assignment
                ++i;
                continue;
            }
            assigned = true;
            continue;  // handled again in Code mode
        case Mode::Code:
            break;
        }
        switch (c) {
        case '\'': mode = Mode::Comment; break;
        case '"': mode = Mode::String; break;
        case ' ':
        case '\t': break;
        case '\r':
        case '\n': assigned = false; break;
        case '=': mode = Mode::AfterEquals; break;
        case '.': {
            std::string_view setting;
            if (keywordAt(text, i, kVirusProtection)) setting = kVirusProtection;
            else if (keywordAt(text, i, kSaveNormalPrompt)) setting = kSaveNormalPrompt;
            if (!setting.empty()) {
                pending = true;
                // With an assignment already on the line, the keyword's own
                // last letter is judged as its value.
                if (judgeValue(text[i + setting.size() - 1])) return true;
                i += setting.size();
                continue;
            }
            if (keywordAt(text, i, kMacroCopy)) {
                if (globalNear(text, length, i)) return true;
                pending = false;
                i += kMacroCopy.size();
                continue;
            }
            if (judgeValue(c)) return true;
            break;
        }
        default:
            if (judgeValue(c)) return true;
            break;
        }
        ++i;
    }
    return false;
}

int32_t checkMacroHeuristics(const uint8_t *text, uint32_t length, const SignatureList *group, ScanContext &context) {
    if (text == nullptr || length < 41 || group == nullptr || group->empty()) return 0;
    if (!scanMacroHeuristics(text, length)) return 0;
    context.detected = 1;
    context.virusId = kVirusIdBase + group->front().identifier;
    return 1;
}

}  // namespace varnoq
