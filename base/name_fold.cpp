#include "base/name_fold.h"

#include <cstddef>

namespace varnoq {

char16_t foldNameUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xB5) return 0x39C;   // micro sign -> Greek capital mu
    if (c == 0xFF) return 0x178;   // y with diaeresis
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? char16_t{0x3A3} : static_cast<char16_t>(c - 0x20);
    if (c >= 0x3AC && c <= 0x3AF) {  // accented alpha, epsilon, eta, iota
        static constexpr char16_t kUpper[4] = {0x386, 0x388, 0x389, 0x38A};
        return kUpper[c - 0x3AC];
    }
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD) return 0x38E;
    if (c == 0x3CE) return 0x38F;
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

bool namesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldNameUnit(a[i]) != foldNameUnit(b[i])) return false;
    return true;
}

}  // namespace varnoq
