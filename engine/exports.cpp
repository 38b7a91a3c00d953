// The eleven C exports over the process-wide engine. Every export but the
// option word and scan-and-clean catches whatever escapes below it.
#include <cstring>
#include <new>
#include <string>

#include "engine/limits.h"
#include "engine/signatures/signature_database.h"
#include "platform/platform.h"
#include "varnoq/engine.hpp"
#include "varnoq/varnoq.h"

using varnoq::processEngine;
namespace limits = varnoq::limits;
namespace platform = varnoq::platform;

namespace {

std::u16string wideText(const VarnoqChar16 *text) {
    std::u16string out;
    for (const VarnoqChar16 *p = text; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
    return out;
}

// The folder of the signature files: the one given, or "qz3" beside the
// running executable.
int32_t initialiseWide(const VarnoqChar16 *folder) {
    varnoq::SignatureDatabase &db = processEngine().database();
    if (db.isLoaded()) return ENGINE_OK;
    std::u16string buffer;
    if (folder != nullptr) {
        buffer = wideText(folder);
        // A folder longer than the 260-unit buffer is refused rather than cut:
        // a cut folder names another folder.
        if (buffer.empty() || buffer.size() > limits::kPathUnits) return ENGINE_E_PATH;
    } else {
        buffer = platform::toUtf16(platform::executablePath());
        if (buffer.size() > limits::kPathUnits) buffer.resize(limits::kPathUnits);
        const auto cut = buffer.find_last_of(platform::kSeparator);
        if (cut == std::u16string::npos) return ENGINE_E_PATH;
        buffer.resize(cut);
        std::u16string tail;
        tail.push_back(platform::kSeparator);
        tail += u"qz3";
        buffer += tail.substr(0, limits::kPathUnits - std::min<std::size_t>(buffer.size(), limits::kPathUnits));
    }
    return db.loadFolder(buffer) == ENGINE_OK ? ENGINE_OK : ENGINE_E_LOAD;
}

int32_t initialiseAnsi(const char *folder) {
    if (folder == nullptr) return initialiseWide(nullptr);
    auto wide = platform::ansiToUtf16(folder, limits::kPathUnits);
    if (!wide) return ENGINE_E_PATH;
    std::u16string buffer = *wide;
    buffer.push_back(0);
    return initialiseWide(reinterpret_cast<const VarnoqChar16 *>(buffer.c_str()));
}

int32_t scanWide(const VarnoqChar16 *path, ScanResult *result, uint32_t flags) {
    if (path == nullptr || result == nullptr) return ENGINE_E_ARGUMENT;
    return processEngine().scanFile(platform::fromUtf16(wideText(path)), *result, flags);
}

}  // namespace

extern "C" {

int32_t qz110122_0000(const char *folder) {
    try {
        return initialiseAnsi(folder);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0001(void) { return qz110122_0004(); }

int32_t qz110122_0002(const char *folder) {
    try {
        processEngine().unload();
        return initialiseAnsi(folder);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0003(const VarnoqChar16 *folder) {
    try {
        return initialiseWide(folder);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0004(void) {
    try {
        processEngine().unload();
        return ENGINE_OK;
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0005(const VarnoqChar16 *folder) {
    try {
        processEngine().unload();
        return initialiseWide(folder);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0010(const char *path, ScanResult *result, uint32_t flags) {
    try {
        if (path == nullptr || result == nullptr) return ENGINE_E_ARGUMENT;
        auto wide = platform::ansiToUtf16(path, limits::kPathUnits);
        if (!wide) return ENGINE_E_FAILED;
        wide->push_back(0);
        return scanWide(reinterpret_cast<const VarnoqChar16 *>(wide->c_str()), result, flags);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0011(const VarnoqChar16 *path, ScanResult *result, uint32_t flags) {
    try {
        return scanWide(path, result, flags);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0012(const void *bytes, uint32_t count, ScanResult *result, uint32_t value) {
    try {
        if (bytes == nullptr || count == 0) return ENGINE_OK;
        if (result == nullptr) return ENGINE_E_ARGUMENT;
        return processEngine().scanMemory(bytes, count, *result, value);
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

int32_t qz110122_0013(int32_t value) {
    processEngine().database().optionWord = value;
    return 1;
}

int32_t qz110122_0014(const VarnoqChar16 *path, ScanResult *result, uint32_t flags) {
    // The scan's own handler reports exceptions; 0014 only maps them to -1.
    if (path == nullptr) return ENGINE_E_FAILED;
    std::u16string wide;
    try {
        wide = wideText(path);
    } catch (...) {
        return ENGINE_E_FAILED;
    }
    return processEngine().scanAndClean(platform::fromUtf16(wide), result, flags) == ENGINE_OK ? 0 : -1;
}

}  // extern "C"
