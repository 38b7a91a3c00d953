#include "tools/sigtool/spans.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "engine/limits.h"
#include "engine/package_scan.h"
#include "engine/scan_job.h"
#include "varnoq/varnoq.h"

namespace varnoq::sigtool {

namespace {

// The spans of a package's members; ENGINE_E_NOT_COMPOUND when the file
// is no package either.
int32_t forEachPackageSpan(const platform::NativePath &path, const std::function<void(const Span &)> &visit) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > limits::kMaxPackageBytes) return ENGINE_E_NOT_COMPOUND;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PackageScan scan;
    scan.spanObserver = [&](const std::string &member, const ProbeSpan &s) {
        visit(Span{s.probe, s.group, nodePath(s.node), s.bytes, s.length, s.origin, member});
    };
    SignatureDatabase empty;
    ScanContext context;
    char name[64] = {};
    context.nameOut = name;
    return bytes.empty() || scan.run(empty, bytes.data(), bytes.size(), context) < 0 ? ENGINE_E_NOT_COMPOUND
                                                                                     : ENGINE_OK;
}

}  // namespace

int32_t forEachSpan(const platform::NativePath &path, const std::function<void(const Span &)> &visit) {
    auto job = std::make_unique<ScanJob>();
    // What escapes the open or a probe ends this file as the exports end a
    // scan, and the next file is listed.
    try {
        const int32_t status = job->document().openPath(path);
        if (status == ENGINE_E_NOT_COMPOUND) return forEachPackageSpan(path, visit);
        if (status != ENGINE_OK) return status;
        job->spanObserver = [&](const ProbeSpan &s) {
            visit(Span{s.probe, s.group, nodePath(s.node), s.bytes, s.length, s.origin});
        };
        SignatureDatabase empty;  // nothing matches, so every probe visits every span
        ScanContext context;
        char name[64] = {};
        context.nameOut = name;
        job->dispatch(empty, context);
    } catch (const std::exception &) {
        return ENGINE_E_EXCEPTION;
    }
    return ENGINE_OK;
}

std::string formatCrc(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

}  // namespace varnoq::sigtool
