// Small file helpers of the scanner tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnoq::test {

// A file that cannot be opened gives an empty string rather than an error, so callers cannot tell
// a missing file from an empty one.
inline std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace varnoq::test
