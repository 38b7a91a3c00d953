// UTF-16 texts of the logic as QString, and dialog units as pixels.
#pragma once

#include <QRect>
#include <QString>
#include <cmath>
#include <string_view>

namespace varnoq::app::qt {

inline QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

// The window templates are laid out in dialog units of "MS Shell Dlg" 9 pt.
// Their pictures fix the scale: the 558 x 88 banner fills 319 x 50 units and
// the 256 x 128 About picture 146 x 73, so one unit is 1.75 pixels each way.
inline constexpr double kPixelsPerUnit = 1.75;
// The statement dialog's template uses 8 pt.
inline constexpr double kPixelsPerUnit8pt = kPixelsPerUnit * 8.0 / 9.0;
// Font height that fills one line of eight units.
inline constexpr int kDialogFontPixels = 12;

inline int px(int units, double scale = kPixelsPerUnit) {
    return static_cast<int>(std::lround(units * scale));
}
inline QRect dlu(int x, int y, int w, int h, double scale = kPixelsPerUnit) {
    return QRect(px(x, scale), px(y, scale), px(w, scale), px(h, scale));
}

}  // namespace varnoq::app::qt
