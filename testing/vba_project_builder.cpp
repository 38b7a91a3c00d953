/*
 * Turns layout structs into byte images of "_VBA_PROJECT", module and "dir" streams for tests.
 * Each builder makes one forward pass, appending fields to a local writer whose buffer it returns,
 * so calls share no state. The cache stream follows the project's byte order, while the dir stream
 * is little-endian throughout. Nothing links the streams: the caller copies the source offset that
 * comes with a module stream into the layouts of the other two, and compresses the dir bytes
 * separately. Counts can be overridden to disagree with the entries written.
 */
#include "testing/vba_project_builder.h"

#include <stdexcept>

namespace varnoq::test {

namespace {

// The row is the reference's marker number minus one. Rows are copied byte for byte, so the
// project's byte order does not affect them.
constexpr uint8_t kMarkers[2][20] = {
    {0x00, 0x01, 0x0D, 0x45, 0x2E, 0xE1, 0xE0, 0x8F, 0x10, 0x1A, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
    {0x00, 0x00, 0xE1, 0x2E, 0x45, 0x0D, 0x8F, 0xE0, 0x1A, 0x10, 0x85, 0x2E, 0x02, 0x60, 0x8C, 0x4D, 0x0B, 0xB4, 0x00, 0x00},
};

// Appends to one growing buffer in the byte order fixed at construction. u16, u32 and text follow
// that order; le32, fill and raw ignore it.
class Writer {
public:
    explicit Writer(bool be) : be_(be) {}
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) {
        if (be_) { u8(static_cast<uint8_t>(v >> 8)); u8(static_cast<uint8_t>(v)); }
        else { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    }
    // Built from two u16 calls, so the order of the halves must match the order within them:
    // 0x01020304 becomes 01 02 03 04 big-endian and 04 03 02 01 little-endian.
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
            // "AB" gives 41 00 42 00 in a little-endian project and 41 42 in a big-endian one.
            if (!be_) b.push_back(0);
        }
        return b;
    }
    std::vector<uint8_t> text(std::u16string_view s) const {
        std::vector<uint8_t> b;
        for (char16_t c : s) {
            // Big-endian projects keep just the low byte, so a character above 0xFF loses its high
            // half there.
            b.push_back(static_cast<uint8_t>(c));
            if (!be_) b.push_back(static_cast<uint8_t>(c >> 8));
        }
        return b;
    }
    // The prefix counts bytes, not characters: "Module1" is counted as 14 in little-endian form
    // and as 7 in big-endian form. The count is cut to 16 bits, so blocks must stay below 65,536
    // bytes.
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
    // The version is little-endian even in a big-endian project, hence le32 and not u32.
    w.le32(layout.version != 0 ? layout.version : (be ? 0x0E000064u : 0x01000079u));
    w.fill(28, 0x00);

    for (const auto &ref : layout.references) {
        w.counted(w.text(ref.text));
        if (!ref.trailer) continue;
        w.u16(ref.trailerWord);
        w.fill(10, 0x00);
        // With a marker the trailer is 32 bytes long; any marker number other than 1 or 2 leaves
        // it at 12.
        if (ref.marker == 1 || ref.marker == 2) w.raw(kMarkers[ref.marker - 1], 20);
    }
    // Stands where the next reference's length would be, so a value of 6 or more would be taken
    // for another reference.
    w.u16(layout.referencesEnd);
    for (uint16_t f : layout.fillerWords) {
        // Such a word would itself be read as the end marker, and the fields after it would be
        // misplaced.
        if (f == 0xFFFF) throw std::invalid_argument("filler word 0xFFFF");
        w.u16(f);
    }
    if (layout.ffBeforeMarker) {
        // The byte after this three-byte form has to be another FF, which an absent skipA
        // supplies. A present one would put its byte count there.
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
        // Absent and empty differ: absent writes 0xFFFF, an empty vector writes a count of 0. A
        // block of 65,535 bytes would have the count 0xFFFF and read as absent.
        if (*skip) w.counted(**skip);
        else w.u16(0xFFFF);
    }
    w.fill(100);
    // An override changes this word alone; the loop below still writes every module in the layout.
    w.u16(layout.declaredCount ? *layout.declaredCount : static_cast<uint16_t>(layout.modules.size()));

    for (const auto &m : layout.modules) {
        // rawName skips the conversion to the project's character form, so it can give a
        // little-endian project a name with an odd byte count.
        if (!m.rawName.empty()) w.counted(std::vector<uint8_t>(m.rawName.begin(), m.rawName.end()));
        else w.counted(w.text(m.name));
        w.counted(w.text(m.streamName.empty() ? m.name : m.streamName));
        // The reader tells the two forms apart by the first word. The marker form takes 12 bytes
        // here (2 + 2 + 2 + 6), the other 8: W = 4, then W + 2 = 6 bytes.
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
        // The filler has to match K exactly, or the source offset is read from the wrong place: K
        // = 2 needs 21 bytes.
        w.fill(8u * m.extraCount + 5);
        w.u32(m.sourceOffset);
        w.fill(2);
    }
    return w.out;
}

ModuleStream buildModuleStream(std::string_view source, std::size_t compiledBytes, const OvbaOptions &options) {
    ModuleStream m;
    m.bytes.resize(compiledBytes);
    // A fixed pattern (3, 10, 17, ...) keeps the output the same on every run.
    for (std::size_t i = 0; i < compiledBytes; ++i) m.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // The source is appended right behind the fake code, so its offset equals compiledBytes; with
    // 0 it starts the stream.
    m.sourceOffset = static_cast<uint32_t>(compiledBytes);
    const auto compressed = compressOvba(source, options);
    m.bytes.insert(m.bytes.end(), compressed.begin(), compressed.end());
    return m;
}

namespace {

// Little-endian writer of dir records.
struct DirWriter {
    std::vector<uint8_t> out;
    void u16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void bytes(const std::vector<uint8_t> &b) { out.insert(out.end(), b.begin(), b.end()); }
    // id, 32-bit size, data: the form of most dir records.
    void record(uint16_t id, const std::vector<uint8_t> &data) {
        u16(id);
        // The size covers the data without the six bytes of id and size: the name "VBAProject"
        // gives 04 00, 0A 00 00 00, then ten bytes.
        u32(static_cast<uint32_t>(data.size()));
        bytes(data);
    }
    void record32(uint16_t id, uint32_t value) {
        u16(id);
        u32(4);
        u32(value);
    }
};

std::vector<uint8_t> ansi(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> utf16(std::u16string_view s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}
// Converts char by char without regard to the code page, so it suits ASCII names; others need the
// explicit Unicode fields of the layout.
std::u16string widen(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<uint8_t> buildDirStream(const DirStreamLayout &layout) {
    DirWriter w;
    // PROJECTINFORMATION (MS-OVBA 2.3.4.2.1)
    w.record32(0x0001, layout.sysKind);                   // PROJECTSYSKIND
    if (layout.compatVersion) w.record32(0x004A, *layout.compatVersion);  // PROJECTCOMPATVERSION
    w.record32(0x0002, layout.lcid);                      // PROJECTLCID
    w.record32(0x0014, layout.lcid);                      // PROJECTLCIDINVOKE
    w.u16(0x0003);                                        // PROJECTCODEPAGE
    w.u32(2);
    w.u16(layout.codePage);
    w.record(0x0004, ansi(layout.projectName));           // PROJECTNAME
    w.record(0x0005, ansi("doc"));                        // PROJECTDOCSTRING
    w.record(0x0040, utf16(u"doc"));
    w.record(0x0006, {});                                 // PROJECTHELPFILEPATH
    w.record(0x003D, {});
    w.record32(0x0007, 0);                                // PROJECTHELPCONTEXT
    w.record32(0x0008, 0);                                // PROJECTLIBFLAGS
    w.u16(0x0009);                                        // PROJECTVERSION: Reserved 4, then 6 bytes
    // The size field says 4 although 6 bytes follow. A reader that steps by the size alone lands
    // two bytes early.
    w.u32(4);
    w.u32(layout.versionMajor);
    w.u16(layout.versionMinor);
    w.record(0x000C, ansi("A = 1"));                      // PROJECTCONSTANTS
    w.record(0x003C, utf16(u"A = 1"));
    for (const DirRecord &r : layout.extraInformation) w.record(r.id, r.data);

    // PROJECTREFERENCES (MS-OVBA 2.3.4.2.2)
    for (const std::string &libid : layout.registeredReferences) {
        w.record(0x0016, ansi("stdole"));                 // REFERENCENAME
        w.record(0x003E, utf16(u"stdole"));
        w.u16(0x000D);                                    // REFERENCEREGISTERED
        // The outer size takes in the inner length field and the six reserved bytes, so it is the
        // libid's length plus 10. A change to the fields below must be repeated in this sum.
        w.u32(static_cast<uint32_t>(4 + libid.size() + 4 + 2));
        w.u32(static_cast<uint32_t>(libid.size()));
        w.bytes(ansi(libid));
        w.u32(0);
        w.u16(0);
    }
    if (layout.controlReference) {
        const std::string original = "*\\G{00000000-0000-0000-0000-000000000001}#2.0#0#original";
        const std::string twiddled = "*\\G{00000000-0000-0000-0000-000000000002}#0.0#0##twiddled";
        const std::string extended = "*\\G{00000000-0000-0000-0000-000000000003}#2.0#0#extended#MSForms";
        w.record(0x0016, ansi("MSForms"));                // REFERENCENAME
        w.record(0x003E, utf16(u"MSForms"));
        w.record(0x0033, ansi(original));                 // REFERENCEORIGINAL
        w.u16(0x002F);                                    // REFERENCECONTROL
        w.u32(static_cast<uint32_t>(4 + twiddled.size() + 4 + 2));
        w.u32(static_cast<uint32_t>(twiddled.size()));
        w.bytes(ansi(twiddled));
        w.u32(0);
        w.u16(0);
        w.u16(0x0030);                                    // Reserved3: the extended part
        // Everything after this field counts: the string's length plus 30, including the type
        // library id and cookie.
        w.u32(static_cast<uint32_t>(4 + extended.size() + 4 + 2 + 16 + 4));
        w.u32(static_cast<uint32_t>(extended.size()));
        w.bytes(ansi(extended));
        w.u32(0);
        w.u16(0);
        w.bytes(std::vector<uint8_t>(16, 0x42));          // OriginalTypeLib
        w.u32(0x1234);                                    // Cookie
    }
    if (layout.projectReference) {
        const std::string absolute = "*\\CC:\\Shared\\Lib.xla", relative = "*\\CLib.xla";
        w.u16(0x000E);                                    // REFERENCEPROJECT
        // Two counted strings and six version bytes: 4 + 20 + 4 + 10 + 4 + 2 = 44 for these paths.
        w.u32(static_cast<uint32_t>(4 + absolute.size() + 4 + relative.size() + 4 + 2));
        w.u32(static_cast<uint32_t>(absolute.size()));
        w.bytes(ansi(absolute));
        w.u32(static_cast<uint32_t>(relative.size()));
        w.bytes(ansi(relative));
        w.u32(1);
        w.u16(0);
    }

    // PROJECTMODULES (MS-OVBA 2.3.4.2.3)
    w.u16(0x000F);
    w.u32(2);
    w.u16(layout.declaredCount ? *layout.declaredCount : static_cast<uint16_t>(layout.modules.size()));
    w.u16(0x0013);                                        // PROJECTCOOKIE
    w.u32(2);
    w.u16(0xFFFF);
    for (const DirModuleLayout &m : layout.modules) {
        const std::string stream = m.streamName.empty() ? m.name : m.streamName;
        w.record(0x0019, ansi(m.name));                   // MODULENAME
        // The Unicode form can be set apart from the 8-bit one, so a test can make the two names
        // disagree.
        if (!m.omitUnicodeName) w.record(0x0047, utf16(m.unicodeName ? *m.unicodeName : widen(m.name)));
        w.record(0x001A, ansi(stream));                   // MODULESTREAMNAME
        w.record(0x0032, utf16(m.unicodeStreamName ? *m.unicodeStreamName : widen(stream)));
        w.record(0x001C, {});                             // MODULEDOCSTRING
        w.record(0x0048, {});
        // For the source to be found, textOffset must be the sourceOffset of the matching module
        // stream; nothing here checks it.
        if (!m.omitOffset) w.record32(0x0031, m.textOffset);  // MODULEOFFSET
        w.record32(0x001E, 0);                            // MODULEHELPCONTEXT
        w.u16(0x002C);                                    // MODULECOOKIE
        w.u32(2);
        w.u16(0xFFFF);
        // The id itself carries the type, so the record has no data and its size is 0.
        w.u16(m.document ? 0x0022 : 0x0021);              // MODULETYPE, Reserved 0
        w.u32(0);
        if (m.readOnly) {
            w.u16(0x0025);                                // MODULEREADONLY
            w.u32(0);
        }
        if (m.isPrivate) {
            w.u16(0x0028);                                // MODULEPRIVATE
            w.u32(0);
        }
        w.u16(0x002B);                                    // module terminator
        w.u32(0);
    }
    if (layout.endRecord) {
        w.u16(0x0010);                                    // dir terminator
        w.u32(0);
    }
    return w.out;
}

}  // namespace varnoq::test
