// The engine operations the desktop tool uses, behind an interface so that
// the logic can be tested with a scripted engine. ProcessEngineCalls is the
// real one: the process-wide engine of the C exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "varnoq/engine.hpp"

namespace varnoq::app {

class EngineCalls {
public:
    virtual ~EngineCalls() = default;
    // SignatureDatabase::loadFiles on the two unpacked files.
    virtual int32_t loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) = 0;
    // qz110122_0011 with a native path: one pass; a scan in progress when
    // *cancel is set ends with ENGINE_E_CANCELLED.
    virtual int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                             const std::atomic<bool> *cancel) = 0;
    // The worker's only engine call: the clean-and-rescan of one file (scan
    // flags 0). By default the loop over scanFile, which is what a scripted
    // engine answers; the real engine also checks that each pass finds the
    // file as the pass before left it.
    virtual int32_t cleanFile(const std::filesystem::path &path, ScanResult &result, const std::atomic<bool> *cancel,
                              CleanReport &report) {
        return runCleanPasses([&](ScanResult &record, ScanFileInfo &,
                                  const FileStamp *) { return scanFile(path, record, 0, cancel); },
                              result, report);
    }
    // qz110122_0004.
    virtual int32_t unload() = 0;
};

class ProcessEngineCalls final : public EngineCalls {
public:
    int32_t loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) override;
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                     const std::atomic<bool> *cancel) override;
    int32_t cleanFile(const std::filesystem::path &path, ScanResult &result, const std::atomic<bool> *cancel,
                      CleanReport &report) override;
    int32_t unload() override;
};

}  // namespace varnoq::app
