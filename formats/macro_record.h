// One macro or module found in a parsed stream.
#pragma once

#include <cstdint>
#include <string>

namespace varnoq {

struct MacroRecord {
    std::u16string name;  // VBA: module (and stream) name, at most 32 units; Word: "WordDocument"
    uint32_t offset = 0;  // VBA: compressed source in the module stream; Word: macro text in the stream
    uint32_t length = 0;  // Word only: bytes of macro text
};

}  // namespace varnoq
