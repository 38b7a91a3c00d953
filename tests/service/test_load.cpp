// varnoqd under load and behind a load balancer, on loopback only and
// bounded in count: many concurrent streaming clients with RELOAD in the
// middle (every reply right, memory bounded), and two and four daemons
// behind HAProxy in TCP mode with clamdscan and pyclamd as the clients.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/daemon_process.h"
#include "testing/corpus.h"
#include "testing/run_command.h"

namespace fs = std::filesystem;
using namespace varnoq::test;
using namespace std::string_literals;

namespace {

struct Document {
    std::string label;
    std::string bytes;
    std::string reply;  // "stream: ..." as varnoq-scan names the result of these bytes
};

// Test viruses and small corpus documents, with varnoq-scan's verdicts.
std::vector<Document> documents(const fs::path &scratch, std::size_t corpusCount) {
    std::vector<fs::path> paths;
    fs::create_directories(scratch);
    for (const auto &v : testVirusFiles()) {
        paths.push_back(scratch / v.label);
        writeFile(paths.back(), v.bytes);
    }
    if (corpus::available()) {
        std::size_t taken = 0;
        for (const auto &f : corpus::loadReference()) {
            if (taken == corpusCount) break;
            if (!f.ole || f.size > 512 * 1024) continue;
            paths.push_back(fs::weakly_canonical(corpus::corpusDir() / f.file));
            ++taken;
        }
    }
    // With the alerts the daemon is started with, so that an encrypted or
    // cut-short document is a finding on both sides.
    std::string command = shellQuote(builtBinary("varnoq-scan").string()) +
                          " --no-summary --no-progress --alert-encrypted-doc --alert-exceeds-max";
    for (const auto &p : paths) command += " " + shellQuote(p);
    const CommandResult reference = runCommand(command);
    std::map<std::string, std::string> verdict;
    std::istringstream lines(reference.out);
    for (std::string line; std::getline(lines, line);)
        for (const auto &p : paths)
            if (line.rfind(p.string() + ": ", 0) == 0) verdict[p.string()] = line.substr(p.string().size() + 2);
    std::vector<Document> out;
    for (const auto &p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        out.push_back({p.filename().string(), std::move(bytes), "stream: " + verdict[p.string()]});
    }
    return out;
}

long highWaterKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string streamRequest(const std::string &bytes) {
    // Chunks of 64 KiB, as clamdscan sends them.
    std::string out = "zINSTREAM"s + '\0';
    for (std::size_t at = 0; at < bytes.size(); at += 65536) out += chunk(bytes.substr(at, 65536));
    return out + chunk("");
}

TEST(Load, ConcurrentStreamsWithReloadInTheMiddle) {
    TempFolder temp;
    const std::vector<Document> docs = documents(temp.path() / "docs", 56);
    ASSERT_GE(docs.size(), 8u);
    for (const auto &d : docs) ASSERT_NE(d.reply, "stream: ") << d.label;

    DaemonProcess daemon(temp.path(),
                         {"--max-threads=4", "--max-queue=16", "--alert-encrypted-doc=yes", "--alert-exceeds-max=yes"});
    ASSERT_TRUE(daemon.ready());
    constexpr int kClients = 64;
    constexpr int kPerClient = 157;  // 10,048 documents
    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    std::mutex firstWrongMutex;
    std::string firstWrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kPerClient; ++i) {
                const Document &d = docs[static_cast<std::size_t>(c * kPerClient + i) % docs.size()];
                // Every other client talks TCP; a quarter of the requests in a session.
                std::string reply;
                if (i % 4 == 3) {
                    const int s = c % 2 == 0 ? connectUnix(daemon.socket()) : connectTcp(daemon.port());
                    sendAll(s, "zIDSESSION"s + '\0' + streamRequest(d.bytes) + "zPING"s + '\0' + "zEND"s + '\0');
                    reply = readAll(s, 120);
                    ::close(s);
                    const std::string expected = "1: " + d.reply + '\0' + "2: PONG"s + '\0';
                    if (reply == expected) reply = d.reply + '\0';
                } else {
                    reply = c % 2 == 0 ? daemon.request(streamRequest(d.bytes), 120)
                                       : daemon.requestTcp(streamRequest(d.bytes), 120);
                }
                if (reply != d.reply + '\0') {
                    ++wrong;
                    std::lock_guard lock(firstWrongMutex);
                    if (firstWrong.empty()) firstWrong = d.label + ": " + reply;
                }
                ++done;
            }
        });
    }
    // RELOAD three times while the streams go on.
    std::vector<std::string> reloads;
    for (const int at : {kClients * kPerClient / 4, kClients * kPerClient / 2, kClients * kPerClient * 3 / 4}) {
        while (done.load() < at && wrong.load() == 0 && daemon.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reloads.push_back(daemon.request("nRELOAD\n"));
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_EQ(done.load(), kClients * kPerClient);
    for (const auto &r : reloads) EXPECT_EQ(r, "RELOADING\n");
    // Memory stays bounded: streams are held only while they are scanned.
    const long kib = highWaterKiB(daemon.pid());
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 512L * 1024) << "peak resident KiB " << kib;
    std::cout << "peak resident KiB " << kib << "\n";
    EXPECT_EQ(daemon.stop(), 0);
}

// HAProxy in TCP mode in front of `count` daemons; the frontend's port.
class Balanced {
public:
    Balanced(const fs::path &dir, int count) {
        for (int i = 0; i < count; ++i) {
            const fs::path d = dir / ("daemon" + std::to_string(i));
            fs::create_directories(d);
            daemons_.push_back(std::make_unique<DaemonProcess>(d, std::vector<std::string>{"--max-threads=2",
                                                                                           "--log-verbose=yes"}));
        }
        port_ = freeLoopbackPort();
        std::ofstream conf(dir / "haproxy.cfg");
        conf << "global\n  maxconn 512\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
             << "  timeout server 60s\nfrontend clamd\n  bind 127.0.0.1:" << port_ << "\n  default_backend daemons\n"
             << "backend daemons\n  balance roundrobin\n";
        for (std::size_t i = 0; i < daemons_.size(); ++i)
            conf << "  server d" << i << " 127.0.0.1:" << daemons_[i]->port() << " check\n";
        conf.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("haproxy", "haproxy", "-db", "-q", "-f", (dir / "haproxy.cfg").c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const int s = connectTcp(port_);
            if (s >= 0) {
                ::close(s);
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Balanced() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool up() const {
        for (const auto &d : daemons_)
            if (!d->ready()) return false;
        return up_;
    }
    uint16_t port() const { return port_; }
    const std::vector<std::unique_ptr<DaemonProcess>> &daemons() const { return daemons_; }

private:
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
};

std::size_t countIn(const fs::path &file, const std::string &text) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

TEST(Load, DaemonsBehindHaproxy) {
    TempFolder temp;
    std::vector<std::string> files;
    std::map<std::string, std::string> names;
    fs::create_directories(temp.path() / "files");
    for (const auto &v : testVirusFiles()) {
        const fs::path p = temp.path() / "files" / v.label;
        writeFile(p, v.bytes);
        files.push_back(p.string());
        names[p.string()] = v.name;
    }
    for (const int count : {2, 4}) {
        SCOPED_TRACE(std::to_string(count) + " daemons");
        const fs::path dir = temp.path() / ("balanced" + std::to_string(count));
        fs::create_directories(dir);
        Balanced balanced(dir, count);
        ASSERT_TRUE(balanced.up());
        const fs::path conf = dir / "clamd.conf";
        std::ofstream(conf) << "TCPSocket " << balanced.port() << "\nTCPAddr 127.0.0.1\n";
        std::string command = "clamdscan --config-file=" + shellQuote(conf) + " --stream --no-summary";
        for (int round = 0; round < 3; ++round)
            for (const auto &f : files) command += " " + shellQuote(f);
        const CommandResult run = runCommand(command);
        EXPECT_EQ(run.status, 1) << run.out;
        std::istringstream lines(run.out);
        std::size_t found = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            EXPECT_EQ(line.substr(colon + 2), names[line.substr(0, colon)] + " FOUND") << line;
            ++found;
        }
        EXPECT_EQ(found, 3 * files.size());
        // pyclamd through the balancer too.
        const CommandResult py = runCommand(
            "(/usr/bin/python3 -c 'import pyclamd, sys; c = pyclamd.ClamdNetworkSocket(host=\"127.0.0.1\", port=" +
            std::to_string(balanced.port()) + "); print(c.ping()); print(c.scan_stream(open(sys.argv[1], \"rb\").read()))' " +
            shellQuote(files[0]) + " 2>&1)");
        EXPECT_EQ(py.out, "True\n{'stream': ('FOUND', '" + names[files[0]] + "')}\n");
        // Round robin spread the streams over every daemon.
        for (const auto &d : balanced.daemons()) EXPECT_GT(countIn(d->log(), "stream: "), 0u) << d->log();
    }
}

}  // namespace
