// The passwords Office applies by itself, without asking the user: part of
// the file formats, not secrets of this program. A document encrypted with
// one of them opens in Office like a plain one, so it is scanned like one.
#pragma once

#include <string_view>

namespace varnoq {

inline constexpr std::u16string_view kDefaultPasswords[] = {
    u"VelvetSweatshop",        // Excel: workbooks saved "encrypted" without a user password
    u"/01Hannes Ruescher/01",  // PowerPoint: presentations encrypted without a user password
};

}  // namespace varnoq
