/*
 * Appends PowerPoint records to one growing byte vector. The record method writes the
 * little-endian header, and the storage and container methods build their data and end in it.
 * Nested records are built in a separate PptBuilder, whose bytes are then passed to container.
 */
#include "testing/ppt_builder.h"

#include <stdexcept>
#include <zlib.h>

namespace varnoq::test {

namespace {
void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x));
    put16(v, static_cast<uint16_t>(x >> 16));
}
}  // namespace

std::vector<uint8_t> zlibCompress(const std::vector<uint8_t> &bytes, int level) {
    // compressBound gives the worst case; compress2 then replaces size with the length it wrote,
    // and the resize below cuts off the unused rest.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

uint32_t PptBuilder::record(uint16_t type, const std::vector<uint8_t> &data, uint16_t versionInstance,
                            int64_t declaredLength) {
    const auto at = static_cast<uint32_t>(out_.size());
    put16(out_, versionInstance);
    put16(out_, type);
    // Any negative value means the real size; 0 is written as given.
    put32(out_, declaredLength >= 0 ? static_cast<uint32_t>(declaredLength) : static_cast<uint32_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    return at;
}

uint32_t PptBuilder::storageData(const std::vector<uint8_t> &afterSize, uint32_t inflatedSize, uint16_t instance) {
    std::vector<uint8_t> d;
    put32(d, inflatedSize);
    d.insert(d.end(), afterSize.begin(), afterSize.end());
    // The low four bits are the version, so instance 1 becomes 0x0010 with version 0.
    return record(0x1011, d, static_cast<uint16_t>(instance << 4));
}

uint32_t PptBuilder::storage(const std::vector<uint8_t> &storageBytes, int level) {
    return storageData(zlibCompress(storageBytes, level), static_cast<uint32_t>(storageBytes.size()), 1);
}

uint32_t PptBuilder::container(uint16_t type, const std::vector<uint8_t> &children) {
    return record(type, children, 0x000F);
}

}  // namespace varnoq::test
