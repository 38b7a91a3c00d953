// The three engine operations the desktop tool uses, behind an interface so
// that the logic can be tested with a scripted engine. ProcessEngineCalls is
// the real one: the process-wide engine of the C exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "varnoq/varnoq.h"

namespace varnoq::app {

class EngineCalls {
public:
    virtual ~EngineCalls() = default;
    // SignatureDatabase::loadFiles on the two unpacked files.
    virtual int32_t loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) = 0;
    // qz110122_0011 with a native path (the worker's only engine call);
    // a scan in progress when *cancel is set ends with ENGINE_E_CANCELLED.
    virtual int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                             const std::atomic<bool> *cancel) = 0;
    // qz110122_0004.
    virtual int32_t unload() = 0;
};

class ProcessEngineCalls final : public EngineCalls {
public:
    int32_t loadFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) override;
    int32_t scanFile(const std::filesystem::path &path, ScanResult &result, uint32_t flags,
                     const std::atomic<bool> *cancel) override;
    int32_t unload() override;
};

}  // namespace varnoq::app
