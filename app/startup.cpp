// Process start, the unpacking of the signature files and the automatic
// start switch.
#include <algorithm>
#include <new>

#include "app/texts.h"
#include "app/trovel_logic.h"
#include "varnoq_app_settings.h"

namespace varnoq::app {

uint8_t resourceKey() { return settings::kResourceKey; }

bool passInstanceGuard(PlatformServices &platform) {
    switch (platform.acquireInstanceGuard(text::kInstanceName)) {
    case InstanceGuard::Acquired: return true;
    case InstanceGuard::AlreadyRunning: return false;
    case InstanceGuard::Unavailable: break;
    }
    // Without a guard two scans could clean the same files at once, and
    // whoever can stop the guard from being set up (another user, a full
    // disk) must not be able to switch the scanner off without a word.
    platform.showMessage(text::kHintCaption, text::kNoInstanceGuard);
    return false;
}

int runApplication(PlatformServices &platform, const std::function<void()> &runMainWindow) {
    if (!passInstanceGuard(platform)) return 0;
    runMainWindow();
    return 0;
}

std::optional<NativePath> signatureFilePath(PlatformServices &platform, SignatureFile which) {
    const std::optional<NativePath> folder = platform.temporaryFolder();
    if (!folder || folder->empty()) return std::nullopt;
    const std::u16string_view name = which == SignatureFile::Index ? text::kIndexFileName : text::kSignatureFileName;
    // The name gets a separator of its own, as the Windows original
    // appends "\index.qzi" to a folder path that ends in one.
    NativePath path = folder->native() + NativePath::string_type(1, NativePath::preferred_separator);
    path += NativePath(std::u16string(name));
    // A path that does not fit the buffer is refused, never cut: a cut
    // path would name another file.
    if (platform.displayText(path).size() > kMaxPathUnits) return std::nullopt;
    return path;
}

bool extractSignatureFile(PlatformServices &platform, SignatureFile which) {
    try {
        std::optional<std::vector<uint8_t>> bytes = platform.signatureResource(which);
        if (!bytes || bytes->empty()) return false;
        const uint8_t key = resourceKey();
        std::vector<uint8_t> plain(*bytes);
        for (uint8_t &b : plain) b = static_cast<uint8_t>(b ^ key);
        const std::optional<NativePath> path = signatureFilePath(platform, which);
        if (!path) return false;
        // A file that cannot be written is caught by the existence test of
        // loadOrRemoveSignatureFiles.
        platform.writeWholeFile(*path, plain.data(), plain.size());
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool loadOrRemoveSignatureFiles(PlatformServices &platform, EngineCalls &engine, bool load) {
    const std::optional<NativePath> index = signatureFilePath(platform, SignatureFile::Index);
    const std::optional<NativePath> signatures = signatureFilePath(platform, SignatureFile::Signatures);
    if (!index || !signatures) return false;
    if (!platform.fileExists(*index) || !platform.fileExists(*signatures)) return false;
    if (load) {
        // A failed load is not detected here: every later scan then
        // answers ENGINE_E_NOT_LOADED and the walk adds no rows.
        engine.loadFiles(*index, *signatures);
    } else {
        platform.removeFile(*index);
        platform.removeFile(*signatures);
    }
    return true;
}

bool isAutoScanRequested(const std::vector<std::u16string> &arguments) {
    if (arguments.size() < 2) return false;
    return arguments.back() == text::kAutoScanSwitch;
}

}  // namespace varnoq::app
