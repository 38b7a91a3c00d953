// Text conversions on POSIX: UTF-8 file names, the locale's code set for
// the "ANSI" and multibyte conversions of the Windows original.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace varnoq::platform {

namespace {

// Decodes UTF-8; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c;
        std::size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1Fu; n = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0Fu; n = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07u; n = 4; }
        else { out.push_back(u'\uFFFD'); ++i; continue; }
        bool ok = i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (cb & 0x3Fu);
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
            (n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

// Converts with iconv from the given code set; nullopt when iconv cannot
// open it. Unconvertible bytes become U+FFFD.
// Opening a converter looks up its module every time (a few microseconds,
// paid per VBA project); each thread keeps the last few it opened, failed
// ones too. A kept converter is reset before every use.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
struct ConverterCache {
    static constexpr std::size_t kKept = 8;
    std::vector<std::pair<std::string, iconv_t>> open;
    ~ConverterCache() {
        for (auto &c : open)
            if (c.second != kNoConverter) iconv_close(c.second);
    }
    iconv_t get(const char *codeset) {
        for (auto &c : open)
            if (c.first == codeset) return c.second;
        if (open.size() >= kKept) {
            if (open.front().second != kNoConverter) iconv_close(open.front().second);
            open.erase(open.begin());
        }
        open.emplace_back(codeset, iconv_open("UTF-16LE", codeset));
        return open.back().second;
    }
};
thread_local ConverterCache tConverters;

std::optional<std::u16string> iconvToUtf16(const char *codeset, const uint8_t *bytes, std::size_t count) {
    iconv_t cd = tConverters.get(codeset);
    if (cd == kNoConverter) return std::nullopt;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::u16string out;
    std::vector<char> buf(4 * count + 8);
    const char *in = reinterpret_cast<const char *>(bytes);
    std::size_t inLeft = count;
    while (inLeft > 0) {
        char *outPtr = buf.data();
        std::size_t outLeft = buf.size();
        char *inPtr = const_cast<char *>(in);
        std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        std::size_t produced = buf.size() - outLeft;
        for (std::size_t k = 0; k + 1 <= produced; k += 2) {
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[k]) |
                                                (static_cast<unsigned char>(buf[k + 1]) << 8)));
        }
        in = inPtr;
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // Invalid or incomplete sequence: one replacement, skip a byte.
            out.push_back(u'\uFFFD');
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

const char *localeCodeset() {
    const char *cs = nl_langinfo(CODESET);
    return (cs && *cs) ? cs : "ANSI_X3.4-1968";
}

}  // namespace

NativePath fromUtf16(std::u16string_view text) { return NativePath(toUtf8(text)); }

std::u16string toUtf16(const NativePath &path) { return utf8ToUtf16(path.native()); }

std::optional<std::u16string> ansiToUtf16(std::string_view text, std::size_t maxUnits) {
    if (text.empty()) return std::nullopt;
    auto r = iconvToUtf16(localeCodeset(), reinterpret_cast<const uint8_t *>(text.data()), text.size());
    std::u16string out = r ? *r : utf8ToUtf16(text);
    if (out.empty() || out.size() > maxUnits) return std::nullopt;
    return out;
}

std::u16string multibyteToUtf16(const uint8_t *bytes, std::size_t count) {
    std::u16string out;
    if (bytes == nullptr || count == 0) return out;
    std::size_t n = 0;
    while (n < count && bytes[n] != 0) ++n;
    const char *cs = localeCodeset();
    // The Windows tool runs under the "CHS" locale (code page 936); on a
    // POSIX machine with a Chinese locale the same bytes are GBK.
    const char *lang = std::setlocale(LC_CTYPE, nullptr);
    if (lang && std::strncmp(lang, "zh_CN", 5) == 0 && std::strcmp(cs, "UTF-8") != 0) cs = "GBK";
    auto r = iconvToUtf16(cs, bytes, n);
    if (r) return *r;
    for (std::size_t i = 0; i < n; ++i) out.push_back(bytes[i] < 0x80 ? bytes[i] : u'\uFFFD');
    return out;
}

std::u16string codePageToUtf16(uint32_t codePage, const uint8_t *bytes, std::size_t count) {
    std::u16string out;
    if (bytes == nullptr || count == 0) return out;
    std::size_t n = 0;
    while (n < count && bytes[n] != 0) ++n;
    // iconv's names for the Windows code pages a project can carry.
    char name[24];
    switch (codePage) {
    case 65001: std::snprintf(name, sizeof name, "UTF-8"); break;
    case 10000: std::snprintf(name, sizeof name, "MACINTOSH"); break;
    case 20127: std::snprintf(name, sizeof name, "ASCII"); break;
    case 28591: std::snprintf(name, sizeof name, "ISO-8859-1"); break;
    default: std::snprintf(name, sizeof name, "CP%u", static_cast<unsigned>(codePage)); break;
    }
    if (auto r = iconvToUtf16(name, bytes, n)) return *r;
    for (std::size_t i = 0; i < n; ++i) out.push_back(bytes[i] < 0x80 ? bytes[i] : u'\uFFFD');
    return out;
}

}  // namespace varnoq::platform
