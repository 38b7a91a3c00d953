// "_VBA_PROJECT" streams (performance cache, MS-OVBA 2.3.4.1 plus the
// undocumented part the module list is read from) and module streams
// (fake compiled bytes followed by the compressed source), in either byte
// order. The layout is the one the project reader walks:
//
//   header (0xCC 0x61, 32-bit LE version, 28 bytes)
//   references: length, text, [0 / 0xFFFF word, 10 bytes, 20-byte marker]
//   end-of-references word, filler words, 0xFFFF
//   two skip words (0xFFFF or a byte count followed by that many bytes)
//   100 bytes, module count
//   per module: name length, name, stream name length, stream name,
//               W (0xFFFF, 2 bytes, length, bytes | W, W + 2 bytes),
//               8 bytes, K, 8 K + 5 bytes, source offset, 2 bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/ovba_compressor.h"

namespace varnoq::test {

struct VbaReference {
    std::string text;        // written as UTF-16LE in little-endian projects, bytes in big-endian ones
    bool trailer = true;     // false: the next reference's length follows the text at once
    uint16_t trailerWord = 0;  // 0 or 0xFFFF
    int marker = 1;          // 0 none, 1 first identifier sequence, 2 second
};

struct VbaModuleEntry {
    std::u16string name;
    std::string rawName;        // written instead of name when not empty
    std::u16string streamName;  // not read by the parser; default: the name
    uint32_t sourceOffset = 0;
    bool markerForm = false;    // W = 0xFFFF form of the variable part
    uint16_t extraCount = 0;    // K: 8 K + 5 bytes follow
};

struct VbaProjectLayout {
    bool bigEndian = false;
    uint32_t version = 0;  // 0: 0x01000079 little-endian, 0x0E000064 big-endian
    std::vector<VbaReference> references;
    uint16_t referencesEnd = 0;              // a length below 6 ends the references
    std::vector<uint16_t> fillerWords;       // read before the 0xFFFF marker (none may be 0xFFFF)
    bool ffBeforeMarker = false;             // the marker is preceded by another 0xFF byte (skipA must be absent)
    std::optional<std::vector<uint8_t>> skipA, skipB;
    std::optional<uint16_t> declaredCount;   // default: the number of modules
    std::vector<VbaModuleEntry> modules;
};

std::vector<uint8_t> buildVbaProjectStream(const VbaProjectLayout &layout);

// A module stream: `compiledBytes` bytes of fake compiled code, then the
// compressed source; sourceOffset is where the source begins.
struct ModuleStream {
    std::vector<uint8_t> bytes;
    uint32_t sourceOffset = 0;
};
ModuleStream buildModuleStream(std::string_view source, std::size_t compiledBytes = 64,
                               const OvbaOptions &options = {});

// The "dir" stream (MS-OVBA 2.3.4.2), record by record as the format
// document lays them out: PROJECTINFORMATION, PROJECTREFERENCES,
// PROJECTMODULES, then the end record. buildDirStream gives the
// decompressed bytes; compressOvba them for the stream itself.
struct DirModuleLayout {
    std::string name;                          // MODULENAME (8-bit, the project's code page)
    std::optional<std::u16string> unicodeName; // MODULENAMEUNICODE; default: name widened
    bool omitUnicodeName = false;              // no MODULENAMEUNICODE (it is optional)
    std::string streamName;                    // MODULESTREAMNAME; default: name
    std::optional<std::u16string> unicodeStreamName;  // MODULESTREAMNAMEUNICODE; default: streamName widened
    uint32_t textOffset = 0;                   // MODULEOFFSET
    bool omitOffset = false;
    bool document = false;                     // MODULETYPE 0x0022 instead of 0x0021
    bool readOnly = false;                     // MODULEREADONLY
    bool isPrivate = false;                    // MODULEPRIVATE
};

struct DirRecord {  // any record, written as id, 32-bit size, bytes
    uint16_t id;
    std::vector<uint8_t> data;
};

struct DirStreamLayout {
    uint32_t sysKind = 1;                      // Win32
    std::optional<uint32_t> compatVersion;     // PROJECTCOMPATVERSION (0x004A), as Office 2010 and later write
    uint32_t lcid = 0x0409;
    uint16_t codePage = 1252;
    std::string projectName = "VBAProject";
    uint32_t versionMajor = 0x5A1E3C2B;        // PROJECTVERSION (its Reserved field is 4; 6 bytes follow)
    uint16_t versionMinor = 0x0017;
    std::vector<DirRecord> extraInformation;   // written after PROJECTCONSTANTS (unknown ids, ...)
    std::vector<std::string> registeredReferences;  // REFERENCENAME + REFERENCEREGISTERED each
    bool controlReference = false;             // a REFERENCEORIGINAL + REFERENCECONTROL pair
    bool projectReference = false;             // a REFERENCEPROJECT
    std::vector<DirModuleLayout> modules;
    std::optional<uint16_t> declaredCount;     // PROJECTMODULES Count; default: the number of modules
    bool endRecord = true;                     // the dir terminator (0x0010)
};

std::vector<uint8_t> buildDirStream(const DirStreamLayout &layout);

// A reference string as Office writes one, for layouts.
inline constexpr std::string_view kStdoleReference =
    "*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#C:\\Windows\\System32\\stdole2.tlb#OLE Automation";

}  // namespace varnoq::test
