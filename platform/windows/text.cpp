// Text conversions on Windows: native paths are UTF-16 already; 8-bit
// text is in the ANSI code page (MultiByteToWideChar) or in the C runtime's
// current multibyte locale (the desktop tool sets "CHS", code page 936).
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/platform.h"

namespace varnoq::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

NativePath fromUtf16(std::u16string_view text) {
    std::wstring out(text.size(), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
    return NativePath(std::move(out));
}

std::u16string toUtf16(const NativePath &path) {
    const std::wstring &native = path.native();
    std::u16string out(native.size(), u'\0');
    for (std::size_t i = 0; i < native.size(); ++i) out[i] = static_cast<char16_t>(native[i]);
    return out;
}

std::optional<std::u16string> ansiToUtf16(std::string_view text, std::size_t maxUnits) {
    if (text.empty() || maxUnits == 0) return std::nullopt;
    if (text.size() > static_cast<std::size_t>(INT_MAX) || maxUnits > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    std::vector<wchar_t> buffer(maxUnits);
    // A result that does not fit in maxUnits makes the call fail (0), as
    // the exports want: such a path is refused, never cut.
    const int n = ::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text.data(), static_cast<int>(text.size()),
                                        buffer.data(), static_cast<int>(maxUnits));
    if (n <= 0) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(buffer[i]);
    return out;
}

std::u16string multibyteToUtf16(const uint8_t *bytes, std::size_t count) {
    std::u16string out;
    if (bytes == nullptr || count == 0) return out;
    std::size_t n = 0;
    while (n < count && bytes[n] != 0) ++n;
    if (n == 0) return out;
    // mbstowcs needs a terminated string; the input is a slice of a stream.
    std::vector<char> text(n + 1, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(bytes[i]);
    std::vector<wchar_t> wide(n + 1, L'\0');
    const std::size_t converted = std::mbstowcs(wide.data(), text.data(), n);
    if (converted != static_cast<std::size_t>(-1)) {
        out.reserve(converted);
        for (std::size_t i = 0; i < converted && wide[i] != L'\0'; ++i) out.push_back(static_cast<char16_t>(wide[i]));
        return out;
    }
    // Some byte does not convert: go character by character and put U+FFFD
    // for each byte that starts no valid character.
    std::mbtowc(nullptr, nullptr, 0);
    std::size_t i = 0;
    while (i < n) {
        wchar_t wc = L'\0';
        const int len = std::mbtowc(&wc, text.data() + i, n - i);
        if (len <= 0) {
            out.push_back(u'\uFFFD');
            ++i;
            std::mbtowc(nullptr, nullptr, 0);
            continue;
        }
        out.push_back(static_cast<char16_t>(wc));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

}  // namespace varnoq::platform
