// Where a seek's offset counts from, for byte sources and memory cursors.
#pragma once

#include <cstdint>

namespace varnoq {

enum class SeekFrom : uint8_t { Start, Current, End };

}  // namespace varnoq
