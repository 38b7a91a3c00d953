#include "app/engine_calls.h"

#include "varnoq/engine.hpp"

namespace varnoq::app {

int32_t ProcessEngineCalls::loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) {
    // The worker's walk never follows links, and neither does the scan of a
    // name it listed: a name swapped for a link since would otherwise lead
    // the scan (and the cleaning) out of the scanned roots.
    processEngine().setFollowLinks(false);
    return processEngine().loadFiles(index, signatures);
}

// The native-path form of qz110122_0011: on POSIX a file name need not be
// UTF-8, and a round trip through UTF-16 could name another file.
int32_t ProcessEngineCalls::scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                                     const std::atomic<bool> *cancel) {
    try {
        ScanLimits limits;
        limits.cancel = cancel;
        ScanFileInfo info;
        return processEngine().scanFile(path, result, flags, limits, info);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t ProcessEngineCalls::cleanFile(const std::filesystem::path &path, ScanResult &result,
                                      const std::atomic<bool> *cancel, CleanReport &report) {
    try {
        ScanLimits limits;
        limits.cancel = cancel;
        return processEngine().cleanFile(path, result, 0, limits, report);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t ProcessEngineCalls::unload() { return qz110122_0004(); }

}  // namespace varnoq::app
