// The built varnoqd as a child process on a private Unix socket and a
// loopback TCP port, and raw clamd-protocol exchanges with it. Every wait
// is bounded; the destructor stops the daemon (SIGTERM, then SIGKILL).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/cfb_builder.h"
#include "testing/test_documents.h"
#include "testing/test_virus_strings.h"

namespace varnoq::test {

inline std::filesystem::path builtBinary(const std::string &name) {
    if (const char *dir = std::getenv("VARNOQ_BIN_DIR"); dir != nullptr && *dir != '\0')
        return std::filesystem::path(dir) / name;
    return std::filesystem::path(VARNOQ_BIN_DIR) / name;
}

// A loopback port nobody listens on right now.
inline uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline int connectUnix(const std::filesystem::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectTcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes or `seconds` pass; "<TIMEOUT>" is appended
// when the time ran out, "<RESET>" when the peer reset the connection.
inline std::string readAll(int fd, int seconds = 20) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return out + "<TIMEOUT>";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return out;
        if (n < 0) return out + "<RESET>";
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// One INSTREAM chunk.
inline std::string chunk(std::string_view bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                    static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    out += bytes;
    return out;
}

inline std::string asText(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The test viruses of the default database, one document each.
struct TestVirusFile {
    std::string label;
    std::vector<uint8_t> bytes;
    std::string name;  // as varnoq-scan and the daemon name it
};

inline std::vector<TestVirusFile> testVirusFiles() {
    auto nameOf = [](uint32_t id) {
        for (const auto &s : kDefaultSignatures)
            if (s.identifier == id) return s.group == 7 ? std::string("Heuristics.MacroVirus") : std::string(s.name);
        return std::string();
    };
    const std::string source = "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\n    ' " +
                               std::string(kTestStringVbaSource) + "\r\nEnd Sub\r\n";
    const std::string plain = "Attribute VB_Name = \"Module1\"\r\nSub Hello()\r\nEnd Sub\r\n";
    return {
        {"vba-source.doc", wordVbaDocument(source), nameOf(6)},
        {"vba-stream.doc", wordVbaDocument(plain, kTestStringVbaStream), nameOf(4)},
        {"heuristic.doc", wordVbaDocument(heuristicMacroSource()), nameOf(0)},
        {"word6.doc", word6MacroDocument(std::string("SUB MAIN\r") + std::string(kTestStringWordMacro)), nameOf(3)},
        {"book.xls", excel5BookWorkbook(kTestStringBookStream), nameOf(5)},
        {"sheet.xls", excelMacroSheetWorkbook(kTestStringMacroSheet), nameOf(7)},
        {"show.ppt", powerPointDocument(kTestStringPowerPoint), nameOf(2)},
        {"window.doc", wordWindowDocument(kTestStringWordText), nameOf(1)},
    };
}

class DaemonProcess {
public:
    // Starts varnoqd in `dir` (socket, log) with these extra arguments.
    explicit DaemonProcess(const std::filesystem::path &dir, std::vector<std::string> extra = {})
        : socket_(dir / "varnoqd.sock"), log_(dir / "varnoqd.log"), port_(freeLoopbackPort()) {
        std::vector<std::string> args = {builtBinary("varnoqd").string(), "--foreground=yes",
                                         "--local-socket=" + socket_.string(),
                                         "--tcp-socket=" + std::to_string(port_),
                                         "--log-file=" + log_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Ready when PING is answered (the sanitized build starts slowly).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && running()) {
            if (request(std::string("zPING\0", 6)) == std::string("PONG\0", 5)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~DaemonProcess() { stop(); }
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path &socket() const { return socket_; }
    const std::filesystem::path &log() const { return log_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Sends SIGTERM and waits (at most 60 s); the exit status.
    int stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return waitForExit(60);
    }
    int waitForExit(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            exitStatus_ = -1;
        }
        return exitStatus_;
    }

    // One exchange on a new connection (Unix socket or TCP): sends, reads to the end.
    std::string request(const std::string &bytes, int seconds = 20) const {
        return exchange(connectUnix(socket_), bytes, seconds);
    }
    std::string requestTcp(const std::string &bytes, int seconds = 20) const {
        return exchange(connectTcp(port_), bytes, seconds);
    }

private:
    static std::string exchange(int fd, const std::string &bytes, int seconds) {
        if (fd < 0) return "<NO CONNECTION>";
        sendAll(fd, bytes);
        std::string out = readAll(fd, seconds);
        ::close(fd);
        return out;
    }

    std::filesystem::path socket_;
    std::filesystem::path log_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int exitStatus_ = -1;
};

}  // namespace varnoq::test
