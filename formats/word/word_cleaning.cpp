#include "formats/word/word_cleaning.h"

#include "base/byte_buffer.h"

namespace varnoq::word {

namespace {
constexpr uint32_t kFib6FcCmds = 0x0118;
constexpr uint32_t kFib6LcbCmds = 0x011C;
constexpr uint32_t kFib6MinimumSize = 0x0120;
constexpr uint8_t kCommandsEnd = 0x40;  // follows the first byte of the kept command data
}  // namespace

bool usesOneTable(const uint8_t *fibHead) { return (le16(fibHead + kFibFlags) & kFibWhichTable) != 0; }

void neutraliseWord6Commands(std::vector<uint8_t> &bytes) {
    const uint64_t size = bytes.size();
    if (size < kFib6MinimumSize) return;
    const uint32_t fc = le32(bytes.data() + kFib6FcCmds);
    storeLe32(bytes.data(), bytes.size(), kFib6LcbCmds, 2);
    // Compared in 64 bits: fc = 0xFFFFFFFF must not wrap to offset 0.
    if (uint64_t{fc} + 1 < size) bytes[static_cast<std::size_t>(fc) + 1] = kCommandsEnd;
}

}  // namespace varnoq::word
