#include "tests/support/vba_project_builder.h"

#include <stdexcept>

namespace varnoq::test {

namespace {

constexpr uint8_t kMarkers[2][20] = {
    {0x00, 0x01, 0x0D, 0x45, 0x2E, 0xE1, 0xE0, 0x8F, 0x10, 0x1A, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
    {0x00, 0x00, 0xE1, 0x2E, 0x45, 0x0D, 0x8F, 0xE0, 0x1A, 0x10, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
};

class Writer {
public:
    explicit Writer(bool be) : be_(be) {}
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) {
        if (be_) { u8(static_cast<uint8_t>(v >> 8)); u8(static_cast<uint8_t>(v)); }
        else { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    }
    void u32(uint32_t v) {
        if (be_) { u16(static_cast<uint16_t>(v >> 16)); u16(static_cast<uint16_t>(v)); }
        else { u16(static_cast<uint16_t>(v)); u16(static_cast<uint16_t>(v >> 16)); }
    }
    void le32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); }
    void fill(std::size_t n, uint8_t v = 0x5A) { out.insert(out.end(), n, v); }
    void raw(const uint8_t *p, std::size_t n) { out.insert(out.end(), p, p + n); }
    void raw(const std::vector<uint8_t> &v) { raw(v.data(), v.size()); }
    // Text in the project's character form.
    std::vector<uint8_t> text(std::string_view s) const {
        std::vector<uint8_t> b;
        for (char c : s) {
            b.push_back(static_cast<uint8_t>(c));
            if (!be_) b.push_back(0);
        }
        return b;
    }
    std::vector<uint8_t> text(std::u16string_view s) const {
        std::vector<uint8_t> b;
        for (char16_t c : s) {
            b.push_back(static_cast<uint8_t>(c));
            if (!be_) b.push_back(static_cast<uint8_t>(c >> 8));
        }
        return b;
    }
    void counted(const std::vector<uint8_t> &b) {
        u16(static_cast<uint16_t>(b.size()));
        raw(b);
    }
    std::vector<uint8_t> out;

private:
    bool be_;
};

}  // namespace

std::vector<uint8_t> buildVbaProjectStream(const VbaProjectLayout &layout) {
    const bool be = layout.bigEndian;
    Writer w(be);
    w.u8(0xCC);
    w.u8(0x61);
    w.le32(layout.version != 0 ? layout.version : (be ? 0x0E000064u : 0x01000079u));
    w.fill(28, 0x00);

    for (const auto &ref : layout.references) {
        w.counted(w.text(ref.text));
        if (!ref.trailer) continue;
        w.u16(ref.trailerWord);
        w.fill(10, 0x00);
        if (ref.marker == 1 || ref.marker == 2) w.raw(kMarkers[ref.marker - 1], 20);
    }
    w.u16(layout.referencesEnd);
    for (uint16_t f : layout.fillerWords) {
        if (f == 0xFFFF) throw std::invalid_argument("filler word 0xFFFF");
        w.u16(f);
    }
    if (layout.ffBeforeMarker) {
        if (layout.skipA) throw std::invalid_argument("ffBeforeMarker needs skipA absent");
        // 00 FF | FF FF: the reader steps back onto FF FF and goes on at the
        // marker's second byte, which doubles as the first byte of skipA.
        w.u8(0x00);
        w.u8(0xFF);
        w.u8(0xFF);
    } else {
        w.u16(0xFFFF);
    }
    for (const auto *skip : {&layout.skipA, &layout.skipB}) {
        if (*skip) w.counted(**skip);
        else w.u16(0xFFFF);
    }
    w.fill(100);
    w.u16(layout.declaredCount ? *layout.declaredCount : static_cast<uint16_t>(layout.modules.size()));

    for (const auto &m : layout.modules) {
        if (!m.rawName.empty()) w.counted(std::vector<uint8_t>(m.rawName.begin(), m.rawName.end()));
        else w.counted(w.text(m.name));
        w.counted(w.text(m.streamName.empty() ? m.name : m.streamName));
        if (m.markerForm) {
            w.u16(0xFFFF);
            w.fill(2);
            w.counted(std::vector<uint8_t>(6, 0x11));
        } else {
            w.u16(4);
            w.fill(4 + 2);
        }
        w.fill(8);
        w.u16(m.extraCount);
        w.fill(8u * m.extraCount + 5);
        w.u32(m.sourceOffset);
        w.fill(2);
    }
    return w.out;
}

ModuleStream buildModuleStream(std::string_view source, std::size_t compiledBytes, const OvbaOptions &options) {
    ModuleStream m;
    m.bytes.resize(compiledBytes);
    for (std::size_t i = 0; i < compiledBytes; ++i) m.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    m.sourceOffset = static_cast<uint32_t>(compiledBytes);
    const auto compressed = compressOvba(source, options);
    m.bytes.insert(m.bytes.end(), compressed.begin(), compressed.end());
    return m;
}

}  // namespace varnoq::test
