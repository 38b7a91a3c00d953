// Runs the built varnoq-scan as a child process and collects what it said
// (POSIX: a shell runs it; the tree the tests build has links and FIFOs).
// The program is found in VARNOQ_BIN_DIR (environment first, then the path
// the build compiled in).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_files.h"
#include "testing/cfb_builder.h"

namespace varnoq::test {

struct ScanRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // stdout, one per line

    bool hasLine(const std::string &line) const {
        for (const auto &l : lines)
            if (l == line) return true;
        return false;
    }
    bool mentions(const std::string &text) const { return out.find(text) != std::string::npos; }
    // Result lines only: everything before the summary block.
    std::vector<std::string> resultLines() const {
        std::vector<std::string> r;
        for (const auto &l : lines) {
            if (l.empty() || l.rfind("-----------", 0) == 0) break;
            r.push_back(l);
        }
        return r;
    }
};

inline std::filesystem::path binDir() {
    if (const char *dir = std::getenv("VARNOQ_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
    return VARNOQ_BIN_DIR;
}

inline std::filesystem::path scannerPath() { return binDir() / "varnoq-scan"; }

inline std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs varnoq-scan with these arguments; stdout and stderr go to files in
// `scratch` (never a terminal, so no progress line). `shellPrefix` runs
// before it in the same shell (limits the child inherits).
inline ScanRun runScanner(const std::vector<std::string> &args, const std::filesystem::path &scratch,
                          const std::string &shellPrefix = "") {
    const auto outFile = scratch / "scan.out";
    const auto errFile = scratch / "scan.err";
    std::string command = shellPrefix + shellQuote(scannerPath().string());
    for (const auto &a : args) command += " " + shellQuote(a);
    command += " </dev/null >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
    const int status = std::system(command.c_str());
    ScanRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    run.out = slurp(outFile);
    run.err = slurp(errFile);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    std::filesystem::remove(outFile);
    std::filesystem::remove(errFile);
    return run;
}

// What a scan must not change: every entry's type, mode, size, time of last
// change and bytes. Links are recorded, not followed.
struct EntryState {
    std::filesystem::file_type type{};
    mode_t mode = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    std::string bytes;  // regular files only
    bool operator==(const EntryState &) const = default;
};

inline std::map<std::string, EntryState> snapshot(const std::filesystem::path &root) {
    std::map<std::string, EntryState> state;
    std::vector<std::filesystem::path> todo{root};
    while (!todo.empty()) {
        const auto folder = todo.back();
        todo.pop_back();
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            EntryState s;
            s.type = entry.symlink_status().type();
            s.mode = st.st_mode;
            s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            if (s.type == std::filesystem::file_type::regular) s.bytes = slurp(entry.path());
            if (s.type == std::filesystem::file_type::directory) todo.push_back(entry.path());
            state[entry.path().string()] = std::move(s);
        }
    }
    return state;
}

// A small compound document with no macros (what most Office files are to
// the scanner: opened, walked, nothing found).
inline std::vector<uint8_t> plainCompoundDocument() {
    CfbBuilder b;
    b.addPatternStream(b.root(), u"WordDocument", 5000, 3);
    auto storage = b.addStorage(b.root(), u"ObjectPool");
    b.addPatternStream(storage, u"Contents", 700, 9);
    return b.build();
}

}  // namespace varnoq::test
