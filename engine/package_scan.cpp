// Package probes and package cleaning (see package_scan.h).
#include "engine/package_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>

#include "engine/limits.h"
#include "engine/signatures/signature_match.h"
#include "package/package_clean.h"
#include "package/package_reader.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

constexpr std::array<uint8_t, 8> kCompoundMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::array<uint8_t, 4> kZipMagic = {'P', 'K', 3, 4};

bool startsWith(const uint8_t *bytes, std::size_t size, const uint8_t *magic, std::size_t n) {
    return size >= n && std::memcmp(bytes, magic, n) == 0;
}

bool isCompound(const uint8_t *b, std::size_t n) { return startsWith(b, n, kCompoundMagic.data(), kCompoundMagic.size()); }
bool isZip(const uint8_t *b, std::size_t n) { return startsWith(b, n, kZipMagic.data(), kZipMagic.size()); }

std::string joinPath(const std::vector<std::string> &containers, const std::string &member) {
    std::string out;
    for (const std::string &c : containers) out += c + "!";
    return out + member;
}

// XML parts are never compound files or packages: they are not sniffed,
// so that a huge sheet costs nothing.
bool isXmlPart(package::Package &pkg, const package::Member &m) {
    const std::string type = pkg.contentType(m.name);
    const std::string name = package::foldPartName(m.name);
    auto endsWith = [](const std::string &s, std::string_view suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith(type, "xml") || endsWith(name, ".xml") || endsWith(name, ".rels");
}

// One package to be scanned: the scanned bytes, or an embedded copy.
struct Container {
    std::vector<uint8_t> owned;
    const uint8_t *bytes = nullptr;
    std::size_t size = 0;
    uint32_t depth = 1;
    std::vector<std::string> path;  // members leading here
    bool insideCompound = false;    // reached through a stream of an embedded compound file

    const uint8_t *data() const { return owned.empty() ? bytes : owned.data(); }
    std::size_t length() const { return owned.empty() ? size : owned.size(); }
};

bool limitStatus(package::ReadStatus s) {
    return s == package::ReadStatus::InflateLimit || s == package::ReadStatus::TooLarge;
}

}  // namespace

std::string PackageFinding::memberPath() const { return joinPath(containers, member); }

int32_t PackageScan::run(const SignatureDatabase &engine, const uint8_t *bytes, std::size_t size, ScanContext &context) {
    finding = PackageFinding{};
    limitReached = false;
    const bool clean = (context.cleanRequested & 1u) != 0;
    std::deque<Container> work;
    Container top;
    top.bytes = bytes;
    top.size = size;
    work.push_back(std::move(top));
    bool first = true;

    while (!work.empty()) {
        Container c = std::move(work.front());
        work.pop_front();
        package::Package pkg;
        const package::OpenStatus opened = pkg.open(c.data(), c.length());
        const bool wasFirst = first;
        first = false;
        if (opened == package::OpenStatus::TooManyMembers || opened == package::OpenStatus::InflateLimit) {
            limitReached = true;
            continue;
        }
        if (opened != package::OpenStatus::Ok) {
            if (wasFirst) return -1;
            continue;
        }

        // Scans a compound member: the full scan of its kind. 1 on a find.
        auto scanCompound = [&](const std::vector<uint8_t> &data, const std::string &name, bool cleanIt,
                                PackageFinding::Where where) -> int32_t {
            if (data.size() > 0xFFFFFFFFu) return 0;
            std::unique_ptr<ScanJob> job(new (std::nothrow) ScanJob);
            if (!job) return ENGINE_E_NO_MEMORY;
            if (job->document().openMemory(data.data(), static_cast<uint32_t>(data.size())) != ENGINE_OK) return 0;
            const std::string path = joinPath(c.path, name);
            if (spanObserver) job->spanObserver = [&](const ProbeSpan &s) { spanObserver(path, s); };
            if (cleanIt) job->document().allowMemoryEditing();
            ScanContext inner;
            inner.nameOut = context.nameOut;
            inner.scanFlags = context.scanFlags;
            inner.cleanRequested = cleanIt ? 1u : 0u;
            job->dispatch(engine, inner);
            if (inner.detected != 0) {
                context.detected = 1;
                context.virusId = inner.virusId;
                finding.where = c.insideCompound ? PackageFinding::Where::InsideCompound : where;
                finding.containers = c.path;
                finding.member = name;
                finding.stream = nodePath(job->finding().node != nullptr ? job->finding().node : job->finding().book);
                const uint8_t *edited = job->document().source().memoryBytes();
                if (inner.cleaned != 0 && edited != nullptr) {
                    finding.cleanedMember.assign(edited, edited + data.size());
                    finding.memberCleaned = true;
                }
                return 1;
            }
            // Office keeps an embedded package inside an OLE object as its
            // "Package" stream.
            if (c.depth + 1 > limits::kMaxContainerDepth) return 0;
            std::vector<DirectoryNode *> streams;
            job->document().findAll(job->document().root(), u"Package", streams);
            for (const DirectoryNode *s : streams) {
                if (s->type != EntryType::Stream || s->size < kZipMagic.size() || s->size > data.size()) continue;
                Container inner2;
                try {
                    inner2.owned.resize(s->size);
                } catch (const std::bad_alloc &) {
                    return ENGINE_E_NO_MEMORY;
                }
                if (job->document().readStream(s, 0, s->size, inner2.owned.data()) != s->size) continue;
                if (!isZip(inner2.owned.data(), inner2.owned.size())) continue;
                inner2.depth = c.depth + 1;
                inner2.path = c.path;
                inner2.path.push_back(name + ":" + nodePath(s));
                inner2.insideCompound = true;
                work.push_back(std::move(inner2));
            }
            return 0;
        };

        const package::MacroParts parts = package::findMacroParts(pkg);
        std::set<uint64_t> handled;
        std::vector<uint8_t> data;
        for (const package::Member *m : parts.vbaProjects) {
            handled.insert(m->index);
            const package::ReadStatus read = pkg.read(*m, data, limits::kMaxInflatedPerMember);
            if (limitStatus(read)) limitReached = true;
            if (read != package::ReadStatus::Ok) continue;
            // The project is removed as a part; it is not edited in memory.
            if (scanCompound(data, m->name, false, PackageFinding::Where::VbaPart) == 1) return 1;
        }
        for (const package::Member *m : parts.macroSheets) {
            handled.insert(m->index);
            const package::ReadStatus read = pkg.read(*m, data, limits::kMaxInflatedPerMember);
            if (limitStatus(read)) limitReached = true;
            if (read != package::ReadStatus::Ok) continue;
            const auto length = static_cast<uint32_t>(data.size());
            if (spanObserver)
                spanObserver(joinPath(c.path, m->name),
                             ProbeSpan{"macro-sheet", static_cast<uint32_t>(SignatureGroup::MacroSheet), nullptr,
                                       data.data(), length, nullptr});
            if (matchSignatures(data.data(), length, &engine.group(SignatureGroup::MacroSheet), context) == 1) {
                finding.where = c.insideCompound ? PackageFinding::Where::InsideCompound : PackageFinding::Where::MacroSheet;
                finding.containers = c.path;
                finding.member = m->name;
                finding.binaryMacroSheet = parts.binaryMacroSheet;
                return 1;
            }
        }
        for (const package::Member &m : pkg.members()) {
            if (handled.count(m.index) != 0 || m.name.empty() || m.name.back() == '/' || isXmlPart(pkg, m)) continue;
            std::array<uint8_t, 8> head{};
            std::size_t got = 0;
            if (!pkg.readHead(m, head.data(), head.size(), got)) {
                if (pkg.inflateLimitReached()) limitReached = true;
                continue;
            }
            const bool compound = isCompound(head.data(), got);
            const bool zip = !compound && isZip(head.data(), got);
            if (!compound && !zip) continue;
            if (c.depth + 1 > limits::kMaxContainerDepth) {
                limitReached = true;
                continue;
            }
            const package::ReadStatus read = pkg.read(m, data, limits::kMaxInflatedPerMember);
            if (limitStatus(read)) limitReached = true;
            if (read != package::ReadStatus::Ok) continue;
            if (compound) {
                const int32_t hit = scanCompound(data, m.name, clean, PackageFinding::Where::CompoundMember);
                if (hit == 1) return 1;
                continue;
            }
            Container embedded;
            embedded.owned = std::move(data);
            data = {};
            embedded.depth = c.depth + 1;
            embedded.path = c.path;
            embedded.path.push_back(m.name);
            embedded.insideCompound = c.insideCompound;
            work.push_back(std::move(embedded));
        }
    }
    return 0;
}

PackageCleaning cleanPackageFinding(const uint8_t *bytes, std::size_t size, const PackageFinding &finding) {
    PackageCleaning out;
    package::CleanRequest request;
    switch (finding.where) {
    case PackageFinding::Where::VbaPart: request.removeVba = true; break;
    case PackageFinding::Where::MacroSheet:
        if (finding.binaryMacroSheet) {
            out.reason = "macro sheet of a binary workbook cannot be removed";
            return out;
        }
        request.removeMacroSheets = true;
        break;
    case PackageFinding::Where::CompoundMember:
        if (!finding.memberCleaned) {
            out.reason = "embedded document cannot be cleaned";
            return out;
        }
        request.replace[finding.member] = finding.cleanedMember;
        break;
    default:
        out.reason = "package inside an embedded object cannot be rewritten";
        return out;
    }

    // The packages from the scanned one down to the finding's.
    std::vector<std::vector<uint8_t>> owned;
    owned.reserve(finding.containers.size());
    std::vector<std::pair<const uint8_t *, std::size_t>> levels{{bytes, size}};
    for (const std::string &name : finding.containers) {
        package::Package pkg;
        const package::Member *m =
            pkg.open(levels.back().first, levels.back().second) == package::OpenStatus::Ok ? pkg.find(name) : nullptr;
        std::vector<uint8_t> data;
        if (m == nullptr || pkg.read(*m, data, limits::kMaxInflatedPerMember) != package::ReadStatus::Ok) {
            out.reason = "embedded package cannot be read again";
            return out;
        }
        owned.push_back(std::move(data));
        levels.emplace_back(owned.back().data(), owned.back().size());
    }
    package::CleanResult result = package::cleanPackage(levels.back().first, levels.back().second, request);
    // Then each container from the inside out, with its cleaned member.
    for (std::size_t i = finding.containers.size(); result.bytes && i > 0; --i) {
        package::CleanRequest outer;
        outer.replace[finding.containers[i - 1]] = std::move(*result.bytes);
        result = package::cleanPackage(levels[i - 1].first, levels[i - 1].second, outer);
    }
    if (!result.bytes) {
        out.reason = result.reason;
        return out;
    }
    out.bytes = std::move(*result.bytes);
    out.ok = true;
    return out;
}

namespace {

// The cleaned package must read as a package and no longer hold the
// finding that was cleaned.
bool verifyCleaned(const SignatureDatabase &engine, const std::vector<uint8_t> &bytes, const ScanContext &context,
                   const PackageFinding &finding, std::string &reason) {
    PackageScan check;
    ScanContext again;
    std::array<char, limits::kVirusNameSize> name{};
    again.nameOut = name.data();
    const int32_t found = check.run(engine, bytes.data(), bytes.size(), again);
    if (found < 0 || check.limitReached) {
        reason = "cleaned package does not read back";
        return false;
    }
    if (found == 1 && again.virusId == context.virusId && check.finding.memberPath() == finding.memberPath()) {
        reason = "cleaned package still holds the finding";
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        const int64_t w = platform::write(fd, bytes.data() + done, n);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool readBack(int fd, std::size_t size, std::vector<uint8_t> &out) {
    if (platform::seek(fd, 0, SeekFrom::Start) != 0) return false;
    out.assign(size + 1, 0);  // one byte more: a longer file is noticed
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(out.size() - done, 1u << 20));
        const int64_t r = platform::read(fd, out.data() + done, n);
        if (r < 0) return false;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return true;
}

platform::NativePath temporaryBeside(const platform::NativePath &path, uint32_t salt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".varnoq-%08x", salt);
    platform::NativePath name = path.parent_path();
    platform::NativePath file(".");
    file += path.filename();
    file += suffix;
    return name / file;
}

// Writes the cleaned package beside the original, reads it back, scans it
// again, checks that the original is still the file that was scanned, and
// renames it over the original. Any failure leaves the original as it was.
bool replaceDocument(const SignatureDatabase &engine, ScanJob &job, const platform::FileStamp &scanned,
                     const std::vector<uint8_t> &bytes, const ScanContext &context, const PackageFinding &finding,
                     std::string &reason) {
    if (!verifyCleaned(engine, bytes, context, finding, reason)) return false;
    const platform::NativePath &path = job.document().path();
    std::random_device random;
    platform::NativePath temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryBeside(path, static_cast<uint32_t>(random()));
        fd = platform::createExclusive(temporary, scanned);
    }
    if (fd < 0) {
        reason = "no temporary file can be created beside the document";
        return false;
    }
    std::vector<uint8_t> back;
    bool ok = writeAll(fd, bytes) && platform::flushFile(fd) && readBack(fd, bytes.size(), back) && back == bytes;
    platform::close(fd);
    if (!ok) reason = "cleaned copy could not be written";
    if (ok) ok = verifyCleaned(engine, back, context, finding, reason);
    if (ok) {
        // Still the file that was scanned, unchanged since?
        const int check = platform::openReadOnly(path, job.document().followsLinks());
        const std::optional<platform::FileStamp> now = platform::fileStamp(check);
        ok = check >= 0 && platform::sameFile(check, job.document().source().descriptor()) && now && *now == scanned;
        platform::close(check);
        if (!ok) reason = "document changed since it was scanned";
    }
    if (ok) {
        // Windows renames over a file only when no handle of ours is open.
        job.document().source().close();
        ok = platform::replaceFile(temporary, path);
        if (!ok) reason = "cleaned copy cannot replace the document";
    }
    if (!ok) platform::removeFile(temporary);
    return ok;
}

// Whether a ZIP too large to be read names "[Content_Types].xml" in its
// last MiB, where the central directory is: only a package is reported as
// not scanned; any other large archive is no document.
bool namesContentTypes(ByteSource &source) {
    constexpr std::string_view kName = "[Content_Types].xml";
    std::vector<uint8_t> tail(1u << 20);
    if (source.seek(-static_cast<int64_t>(tail.size()), SeekFrom::End) < 0) return true;
    const int64_t got = source.read(tail.data(), static_cast<uint32_t>(tail.size()));
    if (got <= 0) return true;
    const auto end = tail.begin() + got;
    return std::search(tail.begin(), end, kName.begin(), kName.end()) != end;
}

}  // namespace

int32_t scanPackageDocument(const SignatureDatabase &engine, ScanJob &job, ScanContext &context, ScanFileInfo *info) {
    ByteSource &source = job.document().source();
    std::array<uint8_t, 4> head{};
    if (source.seek(0, SeekFrom::Start) != 0 || source.read(head.data(), 4) != 4 || !isZip(head.data(), head.size())) return ENGINE_OK;

    const int fd = source.descriptor();
    // Only a cleaning compares the file's stamps.
    const std::optional<platform::FileStamp> before =
        (context.cleanRequested & 1u) != 0 ? platform::fileStamp(fd) : std::nullopt;
    const uint32_t size = source.size();
    auto limit = [&] {
        if (info != nullptr) info->limitReached = true;
        return ENGINE_E_FAILED;
    };
    if (size == kSizeUnknown || size > limits::kMaxPackageBytes)
        return namesContentTypes(source) ? limit() : ENGINE_OK;
    ReadBuffer owned;
    const uint8_t *bytes = source.memoryBytes();
    if (bytes == nullptr) {
        if (!owned.reserve(size)) return ENGINE_E_NO_MEMORY;
        if (source.seek(0, SeekFrom::Start) != 0) return ENGINE_OK;
        std::size_t done = 0;
        while (done < size) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(size - done, 1u << 20));
            const int64_t r = source.read(owned.data() + done, n);
            if (r <= 0) return ENGINE_OK;  // read as no package, like a short compound file
            done += static_cast<std::size_t>(r);
        }
        bytes = owned.data();
    }

    PackageScan scan;
    const int32_t found = scan.run(engine, bytes, size, context);
    if (found < 0) return ENGINE_OK;
    if (info != nullptr) {
        info->package = true;
        info->member = scan.finding.memberPath();
        info->stream = scan.finding.stream;
    }
    if (found == 0) return scan.limitReached ? limit() : ENGINE_OK;
    if ((context.cleanRequested & 1u) == 0 || fd < 0) return ENGINE_OK;

    std::string reason;
    const std::optional<platform::FileStamp> after = platform::fileStamp(fd);
    if (!before || !after || !(*before == *after)) {
        reason = "document changed while it was read";
    } else {
        const PackageCleaning cleaned = cleanPackageFinding(bytes, size, scan.finding);
        reason = cleaned.reason;
        if (cleaned.ok && replaceDocument(engine, job, *before, cleaned.bytes, context, scan.finding, reason))
            context.cleaned = 1;
    }
    if (info != nullptr && context.cleaned == 0) info->notCleaned = reason;
    return ENGINE_OK;
}

}  // namespace varnoq
