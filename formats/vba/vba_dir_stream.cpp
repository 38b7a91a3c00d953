#include "formats/vba/vba_dir_stream.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/byte_buffer.h"
#include "formats/vba/vba_project.h"
#include "formats/format_limits.h"
#include "platform/platform.h"
#include "base/name_fold.h"

namespace varnoq {

namespace {

// MS-OVBA 2.3.4.2 record ids. Every record is a 16-bit id, a 32-bit size
// and that many bytes, except PROJECTVERSION.
enum : uint16_t {
    kProjectSysKind = 0x0001,
    kProjectLcid = 0x0002,
    kProjectCodePage = 0x0003,
    kProjectName = 0x0004,
    kProjectDocString = 0x0005,         // its Unicode twin is 0x0040
    kProjectHelpFilePath = 0x0006,      // second copy 0x003D
    kProjectHelpContext = 0x0007,
    kProjectLibFlags = 0x0008,
    kProjectVersion = 0x0009,
    kProjectConstants = 0x000C,         // Unicode twin 0x003C
    kReferenceRegistered = 0x000D,
    kReferenceProject = 0x000E,
    kProjectModules = 0x000F,
    kDirTerminator = 0x0010,
    kProjectCookie = 0x0013,
    kProjectLcidInvoke = 0x0014,
    kReferenceName = 0x0016,
    kReferenceNameUnicode = 0x003E,
    kModuleName = 0x0019,
    kModuleStreamName = 0x001A,
    kModuleDocString = 0x001C,          // Unicode twin 0x0048
    kModuleHelpContext = 0x001E,
    kModuleTypeProcedural = 0x0021,
    kModuleTypeOther = 0x0022,
    kModuleReadOnly = 0x0025,
    kModulePrivate = 0x0028,
    kModuleTerminator = 0x002B,
    kModuleCookie = 0x002C,
    kReferenceControl = 0x002F,
    kReferenceControlExtended = 0x0030,  // second half of a REFERENCECONTROL
    kModuleOffset = 0x0031,
    kModuleStreamNameUnicode = 0x0032,
    kReferenceOriginal = 0x0033,
    kModuleNameUnicode = 0x0047,
    kProjectCompatVersion = 0x004A,     // Office 2010 and later; absent before
};

constexpr uint32_t kRecordHeader = 6;         // id + size
// MS-OVBA 2.3.4.2.1.11 PROJECTVERSION: Id, Reserved (4), VersionMajor
// (32 bits), VersionMinor (16 bits). Reserved sits where other records
// keep their size, but 6 bytes follow it, not 4.
constexpr uint32_t kProjectVersionBody = 4 + 6;

// 8-bit names are converted from at most this many bytes: a name of
// kModuleNameUnits characters takes at most two bytes each in a DBCS code
// page.
constexpr uint32_t kNameBytes = 2 * limits::kModuleNameUnits;

std::u16string unicodeName(const uint8_t *data, uint32_t size) {
    std::u16string name;
    const uint32_t units = std::min<uint32_t>(size / 2, limits::kModuleNameUnits);
    for (uint32_t i = 0; i < units; ++i) {
        const auto c = static_cast<char16_t>(le16(data + 2 * i));
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

std::u16string codePageName(uint16_t codePage, const uint8_t *data, uint32_t size) {
    std::u16string name = platform::codePageToUtf16(codePage, data, std::min(size, kNameBytes));
    if (name.size() > limits::kModuleNameUnits) name.resize(limits::kModuleNameUnits);
    return name;
}

// An 8-bit name as stored; converted only when no Unicode twin came (the
// conversion costs far more than the walk).
struct RawName {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
};

// A module as its records arrive; pushed when its terminator (or the next
// MODULENAME, or the end) closes it.
struct PendingModule {
    DirModule module;
    RawName mbcsName, mbcsStream;
    bool hasOffset = false;
    bool open = false;
};

void closeModule(PendingModule &pending, DirProject &project) {
    if (!pending.open) return;
    DirModule &m = pending.module;
    const uint16_t cp = project.codePage;
    if (m.name.empty()) m.name = codePageName(cp, pending.mbcsName.data, pending.mbcsName.size);
    if (m.streamName.empty()) m.streamName = codePageName(cp, pending.mbcsStream.data, pending.mbcsStream.size);
    if (m.streamName.empty()) m.streamName = m.name;
    // Without an offset or a stream there is no source to find.
    if (pending.hasOffset && !m.streamName.empty()) project.modules.push_back(std::move(m));
    pending = PendingModule{};
}

}  // namespace

std::optional<DirProject> parseDirStream(const uint8_t *bytes, uint32_t length) {
    if (bytes == nullptr) return std::nullopt;
    DirProject project;
    PendingModule pending;
    RawName referenceName;
    std::u16string referenceNameUnicode;
    bool afterOriginal = false;
    bool any = false;
    uint32_t pos = 0;
    while (length - pos >= kRecordHeader) {
        const uint16_t id = le16(bytes + pos);
        if (id == kProjectVersion) {
            if (length - pos < 2 + kProjectVersionBody) break;
            project.versionMajor = le32(bytes + pos + 6);
            project.versionMinor = le16(bytes + pos + 10);
            pos += 2 + kProjectVersionBody;
            any = true;
            continue;
        }
        const uint32_t size = le32(bytes + pos + 2);
        if (size > length - pos - kRecordHeader) break;  // runs past the end
        const uint8_t *data = bytes + pos + kRecordHeader;
        pos += kRecordHeader + size;
        any = true;
        const bool has4 = size >= 4, has2 = size >= 2;
        switch (id) {
        case kProjectSysKind: if (has4) project.sysKind = le32(data); break;
        case kProjectCompatVersion: if (has4) project.compatVersion = le32(data); break;
        case kProjectLcid: if (has4) project.lcid = le32(data); break;
        case kProjectCodePage: if (has2) project.codePage = le16(data); break;
        case kProjectName: project.name = codePageName(project.codePage, data, size); break;
        case kReferenceName: referenceName = RawName{data, size}; break;
        case kReferenceNameUnicode: referenceNameUnicode = unicodeName(data, size); break;
        case kReferenceControl:
        case kReferenceOriginal:
        case kReferenceRegistered:
        case kReferenceProject:
            // An original reference is followed by its control reference:
            // the two make one REFERENCE.
            if (!(id == kReferenceControl && afterOriginal) && project.references.size() < limits::kMaxDirReferences) {
                std::u16string name = std::move(referenceNameUnicode);
                if (name.empty()) name = codePageName(project.codePage, referenceName.data, referenceName.size);
                project.references.push_back(DirReference{id, std::move(name)});
            }
            afterOriginal = id == kReferenceOriginal;
            referenceName = RawName{};
            referenceNameUnicode.clear();
            break;
        case kModuleName:
            closeModule(pending, project);
            if (project.modules.size() >= limits::kMaxModules) return project;
            pending.open = true;
            pending.mbcsName = RawName{data, size};
            break;
        case kModuleNameUnicode:
            if (pending.open) pending.module.name = unicodeName(data, size);
            break;
        case kModuleStreamName:
            if (pending.open) pending.mbcsStream = RawName{data, size};
            break;
        case kModuleStreamNameUnicode:
            if (pending.open) pending.module.streamName = unicodeName(data, size);
            break;
        case kModuleOffset:
            if (pending.open && has4) {
                pending.module.textOffset = le32(data);
                pending.hasOffset = true;
            }
            break;
        case kModuleTypeProcedural:
        case kModuleTypeOther: if (pending.open) pending.module.type = id; break;
        case kModuleReadOnly: if (pending.open) pending.module.readOnly = true; break;
        case kModulePrivate: if (pending.open) pending.module.isPrivate = true; break;
        case kModuleTerminator: closeModule(pending, project); break;
        case kDirTerminator:
            closeModule(pending, project);
            project.complete = true;
            return project;
        default:
            // PROJECTLCIDINVOKE, doc strings, help files, constants, their
            // twins, PROJECTMODULES, cookies, help contexts, the second half
            // of a control reference, and ids no document describes: passed
            // by their size.
            break;
        }
    }
    if (!any) return std::nullopt;
    closeModule(pending, project);
    return project;
}

std::optional<DirProject> readDirStream(const uint8_t *stored, uint32_t length) {
    auto text = decompressModuleSource(stored, length, 0, limits::kMaxDirStream);
    if (!text) return std::nullopt;
    return parseDirStream(text->data(), text->length());
}

const char *moduleOriginName(ModuleOrigin origin) { return origin == ModuleOrigin::Dir ? "dir" : "cache"; }

std::vector<ProjectModule> unionOfModules(const std::vector<MacroRecord> &cache, const DirProject *dir) {
    std::vector<ProjectModule> out;
    // (folded stream name, offset) of every cache module: a set, so that
    // 10,000 modules on each side cost a lookup each, not a product.
    std::set<std::pair<std::u16string, uint32_t>> listed;
    auto key = [](std::u16string_view name, uint32_t offset) {
        std::u16string folded(name);
        for (char16_t &c : folded) c = foldNameUnit(c);
        return std::make_pair(std::move(folded), offset);
    };
    for (const MacroRecord &r : cache) {
        if (out.size() >= limits::kMaxModules) return out;
        out.push_back(ProjectModule{r, ModuleOrigin::Cache});
        listed.insert(key(r.name, r.offset));
    }
    if (dir == nullptr) return out;
    for (const DirModule &m : dir->modules) {
        if (out.size() >= limits::kMaxModules) break;
        if (listed.count(key(m.streamName, m.textOffset)) != 0) continue;
        MacroRecord record;
        record.name = m.streamName;
        record.offset = m.textOffset;
        out.push_back(ProjectModule{std::move(record), ModuleOrigin::Dir});
    }
    return out;
}

}  // namespace varnoq
