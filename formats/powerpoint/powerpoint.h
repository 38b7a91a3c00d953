// PowerPoint 97-2003 "PowerPoint Document" streams (MS-PPT 2.3): the
// zlib-compressed embedded storages (records of type 0x1011) at the top
// level of the record stream. Pure functions over bytes; the probe
// lives in powerpoint_probe.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/byte_buffer.h"
#include "base/work_budget.h"
#include "formats/format_limits.h"

namespace varnoq {

inline constexpr uint16_t kPptExternalOleObjectStg = 0x1011;  // MS-PPT 2.10.34 ExOleObjStg
inline constexpr uint32_t kPptRecordHeaderSize = 8;           // MS-PPT 2.3.1 RecordHeader

// Inflates the zlib stream of compressedLength bytes at the cursor into
// out, reading input in chunks of at most 8,192 bytes and appending output
// in 8,192-byte windows. Succeeds with what was inflated before a data
// error or a premature end; fails on a short read of an input chunk, a
// failed append, or when out would pass maxOutput bytes (a parameter so
// tests can show the cap cheaply), or when budget refuses to pay for an
// output window. On success the cursor stands after the last input chunk
// read.
bool inflateStorage(MemoryCursor &cursor, ByteBuffer &out, uint32_t compressedLength,
                    uint32_t maxOutput = limits::kMaxExtractedOutput, WorkBudget *budget = nullptr);

// Walks the top-level records of the stream (containers are passed over,
// never entered) and inflates every 0x1011 record, in record order. The
// walk ends at a record of length 0, a 0x1011 record shorter than 4 bytes
// or whose inflation failed, or a next position past the end or beyond
// INT32_MAX; the storages inflated before stay in the list. Streams longer
// than INT32_MAX bytes yield nothing.
std::vector<ByteBuffer> collectPowerPointStorages(const uint8_t *bytes, uint32_t length);

// The same walk, handing each storage to visit as soon as it is inflated
// and releasing it before the next (one storage of up to 256 MiB held at a
// time, where a list of a long stream's storages could ask for gigabytes).
// The walk ends early when visit returns true; the result is whether it did.
// Each record walked and each output window inflated is charged to budget;
// a refused charge ends the walk.
bool visitPowerPointStorages(const uint8_t *bytes, uint32_t length, const std::function<bool(ByteBuffer &)> &visit,
                             WorkBudget *budget = nullptr);

}  // namespace varnoq
