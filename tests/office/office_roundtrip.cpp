#include "tests/office/office_roundtrip.h"

#include <fstream>
#include <sstream>

#include "testing/run_command.h"

namespace fs = std::filesystem;

namespace varnoq::test::office {

namespace {

std::vector<std::string> splitOn(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text) {
        if (ch == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

}  // namespace

std::map<std::string, std::map<std::string, std::string>> expectations() {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::ifstream in(fs::path(VARNOQ_SOURCE_DIR) / "tests/office/cleaning_expectations.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string file, check, reason;
        std::getline(fields, file, '\t');
        std::getline(fields, check, '\t');
        std::getline(fields, reason);
        out[file][check] = reason;
    }
    return out;
}

std::map<std::string, std::string> convert(const fs::path &in, const fs::path &out, const fs::path &profile,
                                           const std::vector<std::string> &wordExtensions,
                                           const std::vector<std::string> &excelExtensions) {
    fs::create_directories(out);
    const std::string base = "timeout 600 soffice --headless --norestore -env:UserInstallation=file://" +
                             profile.string() + " --convert-to ";
    const std::string to = " --outdir " + shellQuote(out) + " " + shellQuote(in);
    for (const std::string &ext : wordExtensions) runCommand(base + "'txt:Text (encoded):UTF8'" + to + "/*" + ext + " >/dev/null");
    for (const std::string &ext : excelExtensions) runCommand(base + "csv" + to + "/*" + ext + " >/dev/null");
    std::map<std::string, std::string> texts;
    for (const auto &e : fs::directory_iterator(out)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        texts[e.path().stem().string()] = ss.str();
    }
    return texts;
}

bool sameButMacroCells(const std::string &before, const std::string &after, int &macroCells, bool nameErrors) {
    const auto b = splitOn(before, '\n'), a = splitOn(after, '\n');
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        const auto bf = splitOn(b[i], ','), af = splitOn(a[i], ',');
        if (af.size() != bf.size()) return false;
        for (std::size_t k = 0; k < af.size(); ++k) {
            if (af[k] == bf[k]) continue;
            const bool nameError = nameErrors && af[k] == "#NAME?" && !bf[k].empty() && bf[k][0] == '#';
            if (af[k] != "#MACRO?" && !nameError) return false;
            ++macroCells;
        }
    }
    return true;
}

}  // namespace varnoq::test::office
