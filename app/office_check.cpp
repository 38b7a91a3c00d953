// Is Word, Excel or PowerPoint running? Warned about once at start-up.
#include "app/texts.h"
#include "app/trovel_logic.h"

namespace varnoq::app {

bool enableDebugPrivilege(PlatformServices &platform) { return platform.enableDebugPrivilege(); }

bool isOfficeProgramName(std::u16string_view name) {
    std::u16string lower(name);
    for (char16_t &c : lower) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    for (std::u16string_view program : text::kOfficePrograms) {
        if (lower == program) return true;
    }
    return false;
}

int isOfficeRunning(PlatformServices &platform) {
    if (!enableDebugPrivilege(platform)) return 0;
    const std::optional<std::vector<std::u16string>> names = platform.runningProgramNames();
    if (!names) return 0;
    for (const std::u16string &name : *names) {
        if (isOfficeProgramName(name)) return 1;
    }
    return 0;
}

}  // namespace varnoq::app
