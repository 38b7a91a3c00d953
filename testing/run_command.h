// Runs a shell command line for tests that drive the built tools or
// outside programs (LibreOffice, python3-olefile).
#pragma once

#include <filesystem>
#include <string>

namespace varnoq::test {

struct CommandResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;  // standard output
};

// Runs command with /bin/sh; standard error goes to /dev/null unless the
// command redirects it itself.
CommandResult runCommand(const std::string &command);

// Single-quotes a word for the shell.
std::string shellQuote(const std::string &word);
inline std::string shellQuote(const std::filesystem::path &p) { return shellQuote(p.string()); }

// The built tool of this build (VARNOQ_BIN_DIR/name), quoted.
std::string builtTool(const std::string &name);

}  // namespace varnoq::test
