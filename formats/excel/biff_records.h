// The one reader of BIFF records (MS-XLS 2.1.4) that every walk over an
// Excel stream uses: the "Book" project names, the "Workbook" macro sheets
// and their neutralisation, the project records a cleaning hides, and the
// FILEPASS search among the globals.
#pragma once

#include <cstdint>
#include <optional>

#include "base/byte_buffer.h"

namespace varnoq::biff {

inline constexpr uint32_t kRecordHeaderSize = 4;  // 16-bit type, 16-bit data length
inline constexpr uint16_t kRecordEof = 0x000A;     // MS-XLS 2.4.103 EOF

struct Record {
    uint64_t position = 0;  // of the header
    uint16_t type = 0;
    uint16_t length = 0;    // of the data, as the header states it
    uint64_t data() const { return position + kRecordHeaderSize; }
    uint64_t end() const { return data() + length; }
};

// The records of a stream, in order, from a position.
//
// The fit rule: a record is handed out when its whole 4-byte header lies in
// the stream. Its data may run past the stream's end: fits() says whether
// all of it lies inside, available() how many of its bytes do. A walk that
// needs the whole data checks fits() (and says so where it does). The next
// record starts where the stated data ends. The reader stops at the first
// header that does not fit and at the EOF record, which it does not hand
// out. Positions are 64-bit, so nothing wraps.
class RecordReader {
public:
    RecordReader(const uint8_t *bytes, uint64_t length, uint64_t from = 0)
        : bytes_(bytes), length_(bytes != nullptr ? length : 0), at_(from) {}

    std::optional<Record> next() {
        if (done_ || at_ + kRecordHeaderSize > length_) {
            done_ = true;
            return std::nullopt;
        }
        const Record r{at_, le16(bytes_ + at_), le16(bytes_ + at_ + 2)};
        if (r.type == kRecordEof) {
            done_ = true;
            return std::nullopt;
        }
        at_ = r.end();
        return r;
    }

    bool fits(const Record &r) const { return r.end() <= length_; }
    // Data bytes of r the stream holds (its header lies inside, see above).
    uint32_t available(const Record &r) const {
        return fits(r) ? r.length : static_cast<uint32_t>(length_ - r.data());
    }

private:
    const uint8_t *bytes_;
    uint64_t length_;
    uint64_t at_;
    bool done_ = false;
};

}  // namespace varnoq::biff
