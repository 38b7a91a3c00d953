// Real clients of the clamd protocol against the built varnoqd: Debian's
// clamdscan (--stream, --fdpass, --multiscan) against varnoq-scan on the
// same files, python3-pyclamd, the npm packages clamscan and clamdjs under
// Node, and c-icap's virus_scan service with its clamd module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/service/daemon_process.h"
#include "testing/corpus.h"
#include "testing/run_command.h"

namespace fs = std::filesystem;
using namespace varnoq::test;
using namespace std::string_literals;

namespace {

std::vector<std::string> sortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Lines only one side has, marked with the side.
std::string difference(const std::vector<std::string> &clamdscan, const std::vector<std::string> &varnoqScan) {
    std::vector<std::string> onlyA, onlyB;
    std::set_difference(clamdscan.begin(), clamdscan.end(), varnoqScan.begin(), varnoqScan.end(),
                        std::back_inserter(onlyA));
    std::set_difference(varnoqScan.begin(), varnoqScan.end(), clamdscan.begin(), clamdscan.end(),
                        std::back_inserter(onlyB));
    std::string out;
    for (const auto &l : onlyA) out += "clamdscan only: " + l + "\n";
    for (const auto &l : onlyB) out += "varnoq-scan only: " + l + "\n";
    return out;
}

std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += " " + shellQuote(w);
    return out;
}

class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        viruses_ = testVirusFiles();
        fs::create_directories(temp_.path() / "files");
        for (const auto &v : viruses_) {
            const fs::path p = temp_.path() / "files" / v.label;
            writeFile(p, v.bytes);
            virusPaths_.push_back(p.string());
        }
        clean_ = (temp_.path() / "files" / "clean.doc").string();
        writeFile(clean_, wordVbaDocument("Attribute VB_Name = \"Module1\"\r\nSub A()\r\nEnd Sub\r\n"));
    }
    void start(std::vector<std::string> extra = {}) {
        daemon_ = std::make_unique<DaemonProcess>(temp_.path(), std::move(extra));
        ASSERT_TRUE(daemon_->ready());
        clamdConf_ = temp_.path() / "clamd.conf";
        std::ofstream(clamdConf_) << "LocalSocket " << daemon_->socket().string() << "\n";
    }
    std::string nameOf(const std::string &label) const {
        for (const auto &v : viruses_)
            if (v.label == label) return v.name;
        return {};
    }

    TempFolder temp_;
    std::vector<TestVirusFile> viruses_;
    std::vector<std::string> virusPaths_;
    std::string clean_;
    std::unique_ptr<DaemonProcess> daemon_;
    fs::path clamdConf_;
};

// Every n-th compound document of the corpus, as absolute paths.
std::vector<std::string> corpusSample(std::size_t every) {
    std::vector<std::string> files;
    if (!corpus::available()) return files;
    std::size_t i = 0;
    for (const auto &f : corpus::loadReference())
        if (f.ole && i++ % every == 0) files.push_back(fs::weakly_canonical(corpus::corpusDir() / f.file).string());
    return files;
}

// varnoq-scan's lines for files clamd answers OK without an alert: an
// encrypted document not opened, a file a limit cut short.
std::string asClamdAnswersWithoutAlerts(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char *tail : {": encrypted, contents not scanned", ": scan limit exceeded, not fully scanned"}) {
            const std::string t(tail);
            if (line.size() > t.size() && line.compare(line.size() - t.size(), t.size(), t) == 0)
                line = line.substr(0, line.size() - t.size()) + ": OK";
        }
        out += line + "\n";
    }
    return out;
}

TEST_F(Clients, ClamdscanGivesVarnoqScansFindingsAndExitCodes) {
    std::vector<std::string> mixed = virusPaths_;
    mixed.push_back(clean_);
    struct Set {
        const char *label;
        std::vector<std::string> files;
    };
    std::vector<Set> sets = {{"test viruses and a clean document", mixed}, {"one clean document", {clean_}}};
    // The real documents where the corpus is at hand (as the corpus tests do).
    if (auto sample = corpusSample(4); !sample.empty()) sets.push_back({"corpus documents", std::move(sample)});
    else std::cout << "no corpus at " << corpus::corpusDir() << ": test documents only\n";
    // Without alerts and with each of them on, varnoq-scan given the same
    // alerts: the alert findings must be the same files with the same names.
    struct Alerts {
        const char *label;
        std::vector<std::string> daemon;
        const char *scanner;
    };
    const std::vector<Alerts> alerts = {
        {"no alerts", {}, ""},
        {"all alerts",
         {"--alert-encrypted-doc=yes", "--alert-exceeds-max=yes", "--alert-ole2-macros=yes"},
         " --alert-encrypted-doc --alert-exceeds-max --alert-macros"},
    };
    for (const auto &alert : alerts) {
        std::vector<std::string> options = {"--max-threads=4"};
        options.insert(options.end(), alert.daemon.begin(), alert.daemon.end());
        daemon_.reset();
        start(options);
        for (const auto &set : sets) {
            CommandResult reference = runCommand(shellQuote(builtBinary("varnoq-scan").string()) +
                                                 " --no-summary --no-progress" + alert.scanner + join(set.files));
            if (alert.daemon.empty()) reference.out = asClamdAnswersWithoutAlerts(reference.out);
            for (const char *mode : {"--stream", "--fdpass", "--multiscan"}) {
                SCOPED_TRACE(std::string(alert.label) + ", " + set.label + " " + mode);
                const CommandResult run = runCommand("clamdscan --config-file=" + shellQuote(clamdConf_) + " " + mode +
                                                     " --no-summary" + join(set.files));
                EXPECT_EQ(run.status, reference.status);
                EXPECT_EQ(difference(sortedLines(run.out), sortedLines(reference.out)), "");
            }
        }
    }
    // The test viruses are found by name, each one.
    const CommandResult run =
        runCommand("clamdscan --config-file=" + shellQuote(clamdConf_) + " --stream --no-summary" + join(virusPaths_));
    for (const auto &v : viruses_)
        EXPECT_NE(run.out.find(v.label + ": " + v.name + " FOUND\n"), std::string::npos) << v.label << run.out;
}

TEST_F(Clients, Pyclamd) {
    start();
    const fs::path script = temp_.path() / "pyclamd_client.py";
    std::ofstream(script) << R"(import json, sys, pyclamd
sock, port, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for label, cd in (("unix", pyclamd.ClamdUnixSocket(filename=sock)),
                  ("tcp", pyclamd.ClamdNetworkSocket(host="127.0.0.1", port=port))):
    print(json.dumps({"via": label, "ping": cd.ping(), "version": cd.version()}))
    for f in files:
        with open(f, "rb") as data:
            print(json.dumps({"via": label, "file": f, "result": cd.scan_stream(data.read())}))
)";
    // Debian's interpreter, where python3-pyclamd is installed.
    const CommandResult run = runCommand("(/usr/bin/python3 " + shellQuote(script) + " " +
                                         shellQuote(daemon_->socket()) + " " + std::to_string(daemon_->port()) +
                                         join(virusPaths_) + " " + shellQuote(clean_) + " 2>&1)");
    ASSERT_EQ(run.status, 0) << run.out;
    int scans = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j.contains("ping")) {
            EXPECT_TRUE(j["ping"].get<bool>());
            EXPECT_EQ(j["version"].get<std::string>().rfind(std::string("Varnoq ") + VARNOQ_VERSION + "/8/", 0), 0u) << line;
            continue;
        }
        ++scans;
        const std::string file = j["file"];
        if (file == clean_) {
            EXPECT_TRUE(j["result"].is_null()) << line;
        } else {
            const std::string label = fs::path(file).filename().string();
            EXPECT_EQ(j["result"], nlohmann::json({{"stream", {"FOUND", nameOf(label)}}})) << line;
        }
    }
    EXPECT_EQ(scans, 2 * static_cast<int>(virusPaths_.size() + 1)) << run.out;
}

fs::path nodeModules() {
    if (const char *dir = std::getenv("VARNOQ_NODE_MODULES"); dir != nullptr && *dir != '\0') return dir;
    return VARNOQ_NODE_MODULES;
}

TEST_F(Clients, NpmClamscanAndClamdjsUnderNode) {
    ASSERT_TRUE(fs::is_directory(nodeModules() / "clamscan") && fs::is_directory(nodeModules() / "clamdjs"))
        << "the npm clients are not installed in " << nodeModules()
        << " (tools/run-tests installs them with npm ci from tests/service/node)";
    start();
    std::vector<std::string> files = virusPaths_;
    files.push_back(clean_);
    const fs::path script = fs::path(VARNOQ_SOURCE_DIR) / "tests" / "service" / "node" / "clients.js";
    const CommandResult run = runCommand("(NODE_PATH=" + shellQuote(nodeModules()) + " node " + shellQuote(script) +
                                         " " + shellQuote(daemon_->socket()) + " " +
                                         std::to_string(daemon_->port()) + join(files) + " 2>&1)");
    ASSERT_EQ(run.status, 0) << run.out;
    int scans = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        SCOPED_TRACE(line);
        const std::string client = j["client"], step = j["step"];
        if (step == "ping") {
            EXPECT_EQ(j["result"], true);
        } else if (step == "version") {
            EXPECT_NE(j["result"].get<std::string>().find(std::string("Varnoq ") + VARNOQ_VERSION + "/8/"), std::string::npos);
        } else {
            ++scans;
            const std::string file = j["file"];
            const std::string label = fs::path(file).filename().string();
            const bool clean = file == clean_;
            if (client == "clamdjs") {
                // clamdjs hands over the reply as it came, terminator and all.
                EXPECT_EQ(j["result"], (clean ? "stream: OK" : "stream: " + nameOf(label) + " FOUND") + "\0"s);
            } else {
                EXPECT_EQ(j["result"]["isInfected"], !clean);
                EXPECT_EQ(j["result"]["viruses"], clean ? nlohmann::json::array() : nlohmann::json({nameOf(label)}));
            }
        }
    }
    EXPECT_EQ(scans, 2 * static_cast<int>(files.size()));
}

TEST_F(Clients, CIcapVirusScanRefusesInfectedAndPassesClean) {
    // c-icap's clamd module checks the product name in VERSION.
    start({"--version-name=ClamAV"});
    const fs::path dir = temp_.path() / "icap";
    fs::create_directories(dir);
    const uint16_t port = freeLoopbackPort();
    std::ofstream(dir / "c-icap.conf")
        << "PidFile " << (dir / "c-icap.pid").string() << "\nCommandsSocket " << (dir / "c-icap.ctl").string()
        << "\nPort 127.0.0.1:" << port << "\nStartServers 1\nMaxServers 1\nMinSpareThreads 1\nMaxSpareThreads 4\n"
        << "ThreadsPerChild 4\nTmpDir " << dir.string() << "\nServerLog " << (dir / "server.log").string()
        << "\nAccessLog " << (dir / "access.log").string() << "\nDebugLevel 1\n"
        << "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
        << "TemplateDir /usr/share/c_icap/templates/\nTemplateDefaultLanguage en\n"
        << "LoadMagicFile /etc/c-icap/c-icap.magic\n"
        << "Module common clamd_mod.so\nclamd_mod.ClamdSocket " << daemon_->socket().string() << "\n"
        << "Service antivirus_module virus_scan.so\n"
        << "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
        << "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
        << "virus_scan.DefaultEngine clamd\nvirus_scan.MaxObjectSize 5M\n";
    const pid_t icap = ::fork();
    if (icap == 0) {
        ::execlp("c-icap", "c-icap", "-N", "-f", (dir / "c-icap.conf").c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        const int s = connectTcp(port);
        if (s >= 0) {
            ::close(s);
            up = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (up) {
        int asked = 0;
        // c-icap-client writes each answer's body to a new file.
        auto ask = [&](const std::string &file) {
            const fs::path body = dir / ("body" + std::to_string(++asked));
            return runCommand("(c-icap-client -i 127.0.0.1 -p " + std::to_string(port) + " -s avscan -f " +
                              shellQuote(file) + " -o " + shellQuote(body) + " -v 2>&1)");
        };
        for (std::size_t i = 0; i < viruses_.size(); ++i) {
            SCOPED_TRACE(viruses_[i].label);
            const CommandResult r = ask(virusPaths_[i]);
            EXPECT_NE(r.out.find("X-Infection-Found"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(viruses_[i].name), std::string::npos) << r.out;
        }
        const CommandResult r = ask(clean_);
        EXPECT_NE(r.out.find("ICAP/1.0 204"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("X-Infection-Found"), std::string::npos) << r.out;
    }
    ::kill(icap, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(icap, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(icap, &status, WNOHANG) == 0) {
        ::kill(icap, SIGKILL);
        ::waitpid(icap, &status, 0);
    }
    ASSERT_TRUE(up) << "c-icap did not start";
}

}  // namespace
