/*
 * Runs shell commands through popen, collecting their output and exit status, and builds the
 * quoted words and tool paths that go into them.
 */
#include "testing/run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace varnoq::test {

CommandResult runCommand(const std::string &command) {
    CommandResult r;
    FILE *p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // pclose waits for the shell, so the output is read to its end first.
    const int s = ::pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

std::string shellQuote(const std::string &word) {
    std::string out = "'";
    for (char c : word) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string builtTool(const std::string &name) {
    const char *env = std::getenv("VARNOQ_BIN_DIR");
    // The environment variable wins over the compiled-in folder; an empty one counts as unset.
    std::filesystem::path dir = (env != nullptr && *env != 0) ? std::filesystem::path(env)
#ifdef VARNOQ_BIN_DIR
                                                               : std::filesystem::path(VARNOQ_BIN_DIR);
#else
                                                               : std::filesystem::path(".");
#endif
    return shellQuote(dir / name);
}

}  // namespace varnoq::test
