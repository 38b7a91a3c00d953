// The "dir" stream of a VBA project (MS-OVBA 2.3.4.2): project
// information, references and, for every module, its name, stream name and
// text offset. Office builds its module list from this stream, so it is
// read whatever the "_VBA_PROJECT" stream's version says. Pure functions
// over bytes, bounded by engine/limits.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/macro_record.h"

namespace varnoq {

// MS-OVBA 2.3.4.2.3 MODULE record.
struct DirModule {
    std::u16string name;        // MODULENAMEUNICODE, else MODULENAME in the project's code page
    std::u16string streamName;  // MODULESTREAMNAME, Unicode twin preferred; the name when absent
    uint32_t textOffset = 0;    // MODULEOFFSET: where the compressed source starts in the stream
    uint16_t type = 0;          // MODULETYPE id: 0x0021 procedural, 0x0022 document or class; 0 absent
    bool readOnly = false;      // MODULEREADONLY
    bool isPrivate = false;     // MODULEPRIVATE
};

// MS-OVBA 2.3.4.2.2 REFERENCE: the kind of its reference record (0x002F
// control, 0x0033 original, 0x000D registered, 0x000E project) and the
// name of the REFERENCENAME before it, if any.
struct DirReference {
    uint16_t kind = 0;
    std::u16string name;
};

struct DirProject {
    uint32_t sysKind = 0;                 // PROJECTSYSKIND: 0 Win16, 1 Win32, 2 Macintosh, 3 Win64
    std::optional<uint32_t> compatVersion;  // PROJECTCOMPATVERSION, written by Office 2010 and later
    uint32_t lcid = 0;                    // PROJECTLCID
    uint16_t codePage = 1252;             // PROJECTCODEPAGE; names in 8-bit records use it
    std::u16string name;                  // PROJECTNAME
    uint32_t versionMajor = 0;            // PROJECTVERSION
    uint16_t versionMinor = 0;
    std::vector<DirReference> references;
    std::vector<DirModule> modules;       // in stream order, only those with a MODULEOFFSET
    bool complete = false;                // the end record (0x0010) was reached
};

// Parses a decompressed dir stream. Records are walked by their size
// field (PROJECTVERSION excepted, whose size field reads 4 while 6 bytes
// follow); an id it does not know is skipped by its size; a record whose
// size runs past the end stops the walk, keeping what was complete before
// it. nullopt when not one record could be read.
std::optional<DirProject> parseDirStream(const uint8_t *bytes, uint32_t length);

// The dir stream as stored: an MS-OVBA compressed container, decompressed
// (at most limits::kMaxDirStream bytes) and parsed.
std::optional<DirProject> readDirStream(const uint8_t *stored, uint32_t length);

// Where a module of a project was found.
enum class ModuleOrigin : uint8_t { Cache, Dir };
const char *moduleOriginName(ModuleOrigin origin);  // "cache", "dir"

struct ProjectModule {
    MacroRecord record;  // name = the stream to look up; offset = where its source starts
    ModuleOrigin origin = ModuleOrigin::Cache;
};

// The modules of one project: the performance cache's, unchanged and in
// their order, then every module of the dir stream that the cache does not
// list with the same stream name and offset (letter case ignored), in dir
// order. A module both list at different offsets appears twice, so the
// source at each offset is matched. At most limits::kMaxModules in all.
std::vector<ProjectModule> unionOfModules(const std::vector<MacroRecord> &cache, const DirProject *dir);

}  // namespace varnoq
