// "PowerPoint Document" record streams (MS-PPT 2.3) for fixtures: atoms,
// containers (version 0xF) and embedded storages (type 0x1011: 32-bit
// inflated size, then a zlib stream).
#pragma once

#include <cstdint>
#include <vector>

namespace varnoq::test {

// zlib stream (with header) of the bytes, as deflate at this level writes it.
std::vector<uint8_t> zlibCompress(const std::vector<uint8_t> &bytes, int level = 6);

class PptBuilder {
public:
    // Header (version | instance << 4, type, length) and data; returns the
    // record's position. declaredLength replaces the length field.
    uint32_t record(uint16_t type, const std::vector<uint8_t> &data, uint16_t versionInstance = 0,
                    int64_t declaredLength = -1);
    // A 0x1011 record holding the zlib-compressed storage.
    uint32_t storage(const std::vector<uint8_t> &storageBytes, int level = 6);
    // A 0x1011 record whose data (after the 32-bit size) is given as is.
    uint32_t storageData(const std::vector<uint8_t> &afterSize, uint32_t inflatedSize, uint16_t instance = 0);
    // A container (version 0xF) holding the given records.
    uint32_t container(uint16_t type, const std::vector<uint8_t> &children);
    void rawBytes(const std::vector<uint8_t> &b) { out_.insert(out_.end(), b.begin(), b.end()); }

    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

}  // namespace varnoq::test
