// The built varnoqd on a private socket, byte for byte: the replies clients
// parse, sessions, the path commands' walk, descriptors, the limits and
// what faults must not do (stop it serving).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/daemon_process.h"
#include "testing/cfb_builder.h"
#include "testing/corpus.h"
#include "testing/run_command.h"
#include "tests/support/required.h"

namespace fs = std::filesystem;
using namespace varnoq::test;
using namespace std::string_literals;

namespace {

std::string z(const std::string &command) { return "z" + command + std::string(1, '\0'); }
std::string n(const std::string &command) { return "n" + command + "\n"; }

// PING on a socket another process is about to open, for at most 30 s or
// while `alive` says the process is still there; the last reply.
std::string pingUntilAnswered(const fs::path &socket, const std::function<bool()> &alive) {
    std::string reply;
    for (int i = 0; i < 600 && reply != "PONG\0"s && alive(); ++i) {
        const int s = connectUnix(socket);
        if (s >= 0) {
            sendAll(s, z("PING"));
            reply = readAll(s);
            ::close(s);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return reply;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        viruses_ = testVirusFiles();
        tree_ = temp_.path() / "tree";
        fs::create_directories(tree_ / "sub");
        writeFile(tree_ / "a-clean.doc", wordVbaDocument("Attribute VB_Name = \"Module1\"\r\n"));
        writeFile(tree_ / "b-virus.doc", viruses_[0].bytes);
        writeFile(tree_ / "sub" / "c-virus.ppt", viruses_[6].bytes);
        writeFile(temp_.path() / "outside.doc", viruses_[1].bytes);
        fs::create_symlink(temp_.path() / "outside.doc", tree_ / "link.doc");
        fs::create_directories(temp_.path() / "clean" / "inner");
        writeFile(temp_.path() / "clean" / "inner" / "x.doc", wordVbaDocument("Attribute VB_Name = \"M\"\r\n"));
        fs::create_symlink(temp_.path() / "outside.doc", temp_.path() / "clean" / "link.doc");
        fs::create_symlink(tree_, temp_.path() / "clean" / "tree-link");
    }
    void start(std::vector<std::string> extra = {}) {
        daemon_ = std::make_unique<DaemonProcess>(temp_.path(), std::move(extra));
        ASSERT_TRUE(daemon_->ready()) << slurpLog();
    }
    std::string slurpLog() const {
        std::ifstream in(temp_.path() / "varnoqd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string at(const std::string &relative) const { return (tree_ / relative).string(); }

    TempFolder temp_;
    fs::path tree_;
    std::vector<TestVirusFile> viruses_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(Daemon, RepliesByteForByte) {
    start();
    const std::string vbaName = viruses_[0].name;
    const std::string pptName = viruses_[6].name;
    const std::string clean = asText(wordVbaDocument("Attribute VB_Name = \"Module1\"\r\n"));
    struct Case {
        const char *label;
        std::string send;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"z PING", z("PING"), "PONG\0"s},
        {"n PING", n("PING"), "PONG\n"},
        {"bare PING", "PING", "PONG\n"},
        {"one command per connection", n("PING") + n("PING"), "PONG\n"},
        {"unknown", n("HELLO"), "UNKNOWN COMMAND\n"},
        {"unknown z", z("HELLO"), "UNKNOWN COMMAND\0"s},
        {"garbage", "\x01\x02\xff garbage", "UNKNOWN COMMAND\n"},
        {"bare INSTREAM", "INSTREAM\n" + chunk("x") + chunk(""), "UNKNOWN COMMAND\n"},
        {"stream found", z("INSTREAM") + chunk(asText(viruses_[0].bytes)) + chunk(""),
         "stream: " + vbaName + " FOUND\0"s},
        {"stream clean in two chunks", n("INSTREAM") + chunk(clean.substr(0, 100)) + chunk(clean.substr(100)) +
                                           chunk(""),
         "stream: OK\n"},
        {"empty stream", z("INSTREAM") + chunk(""), "stream: OK\0"s},
        {"SCAN a file", n("SCAN " + at("b-virus.doc")), at("b-virus.doc") + ": " + vbaName + " FOUND\n"},
        {"SCAN a clean file", n("SCAN " + at("a-clean.doc")), at("a-clean.doc") + ": OK\n"},
        {"SCAN stops at the first finding", n("SCAN " + tree_.string()), at("b-virus.doc") + ": " + vbaName +
                                                                             " FOUND\n"},
        {"ALLMATCHSCAN as SCAN", z("ALLMATCHSCAN " + tree_.string()),
         at("b-virus.doc") + ": " + vbaName + " FOUND\0"s},
        {"CONTSCAN goes on, links are not followed", n("CONTSCAN " + tree_.string()),
         at("b-virus.doc") + ": " + vbaName + " FOUND\n" + at("sub/c-virus.ppt") + ": " + pptName + " FOUND\n"},
        {"MULTISCAN as CONTSCAN", n("MULTISCAN " + tree_.string()),
         at("b-virus.doc") + ": " + vbaName + " FOUND\n" + at("sub/c-virus.ppt") + ": " + pptName + " FOUND\n"},
        {"a tree whose links lead to viruses is clean", n("CONTSCAN " + (temp_.path() / "clean").string()),
         (temp_.path() / "clean").string() + ": OK\n"},
        {"a named link is refused", n("SCAN " + at("link.doc")), at("link.doc") + ": Symbolic link not followed. ERROR\n"},
        {"missing", n("SCAN " + at("none.doc")),
         at("none.doc") + ": File path check failure: No such file or directory. ERROR\n"},
        {"relative", n("SCAN tree/b-virus.doc"),
         "tree/b-virus.doc: File path check failure: the path must be absolute. ERROR\n"},
        {"special file", n("SCAN /dev/null"), "/dev/null: Not supported file type ERROR\n"},
        {"session", z("IDSESSION") + z("PING") + z("INSTREAM") + chunk(asText(viruses_[6].bytes)) + chunk("") +
                        z("SCAN " + at("a-clean.doc")) + z("END"),
         "1: PONG\0"s + "2: stream: " + pptName + " FOUND\0"s + "3: " + at("a-clean.doc") + ": OK\0"s},
        {"CONTSCAN inside a session", n("IDSESSION") + n("PING") + n("CONTSCAN /") + n("PING"),
         "1: PONG\n2: Command invalid inside IDSESSION. ERROR\n"},
        {"bare command inside a session", n("IDSESSION") + "PING\n", "1: Command invalid inside IDSESSION. ERROR\n"},
        {"FILDES without a descriptor", n("FILDES") + "x", "No file descriptor received. ERROR\n"},
        {"END outside a session", n("END"), "UNKNOWN COMMAND\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(daemon_->request(c.send), c.reply);
    }
    const std::string version = daemon_->request(z("VERSION"));
    EXPECT_TRUE(std::regex_match(
        version, std::regex("Varnoq " + std::regex_replace(std::string(VARNOQ_VERSION), std::regex("\\."), "\\.") + "/8/[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\x00")))
        << version;
    const std::string commands = daemon_->request(n("VERSIONCOMMANDS"));
    EXPECT_NE(commands.find("| COMMANDS: SCAN "), std::string::npos) << commands;
    EXPECT_NE(commands.find(" INSTREAM "), std::string::npos) << commands;
    EXPECT_EQ(commands.back(), '\n');
    const std::string stats = daemon_->request(z("STATS"));
    EXPECT_EQ(stats.rfind("POOLS: 1\n", 0), 0u) << stats;
    EXPECT_TRUE(stats.size() > 4 && stats.substr(stats.size() - 4) == "END\0"s) << stats;
}

// Sends `bytes` with one descriptor attached (SCM_RIGHTS).
bool sendWithDescriptor(int socket, const std::string &bytes, int descriptor) {
    std::string copy = bytes;
    iovec io{copy.data(), copy.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *h = CMSG_FIRSTHDR(&message);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &descriptor, sizeof descriptor);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The lines of a reply, sorted (MULTISCAN answers in the order scans end).
std::vector<std::string> sortedLines(const std::string &reply) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = reply.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(reply.substr(start, end - start));
    if (start < reply.size()) lines.push_back(reply.substr(start) + "<UNTERMINATED>");
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Daemon, MultiscanFindsWhatContscanFinds) {
    start({"--max-threads=4"});
    const fs::path many = temp_.path() / "many";
    fs::create_directories(many / "deeper");
    for (const auto &v : viruses_) {
        writeFile(many / v.label, v.bytes);
        writeFile(many / "deeper" / ("copy-" + v.label), v.bytes);
        writeFile(many / ("clean-" + v.label), wordVbaDocument("Attribute VB_Name = \"M\"\r\n"));
    }
    const std::string cont = daemon_->request(n("CONTSCAN " + many.string()));
    EXPECT_EQ(sortedLines(cont).size(), 2 * viruses_.size()) << cont;
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(sortedLines(daemon_->request(n("MULTISCAN " + many.string()))), sortedLines(cont));
}

TEST_F(Daemon, DescriptorsAndControlCommandsBySocketKind) {
    start({"--max-threads=2"});
    const std::string name = viruses_[0].name;
    const int file = ::open(at("b-virus.doc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The descriptor with the command, and after it in its own packet.
    for (const bool separate : {false, true}) {
        const int s = connectUnix(daemon_->socket());
        ASSERT_GE(s, 0);
        if (separate) {
            ASSERT_TRUE(sendAll(s, z("FILDES")));
            ASSERT_TRUE(sendWithDescriptor(s, "x", file));
        } else {
            ASSERT_TRUE(sendWithDescriptor(s, z("FILDES") + "x", file));
        }
        const std::string reply = readAll(s);
        ::close(s);
        EXPECT_TRUE(std::regex_match(reply, std::regex("fd\\[[0-9]+\\]: " + name + " FOUND\\x00"s))) << reply;
    }
    ::close(file);
    EXPECT_EQ(daemon_->requestTcp(n("FILDES")), "FILDES needs a local (Unix) socket. ERROR\n");
    // No authentication in the protocol: the control commands only where
    // the socket's file permissions decide who may connect.
    EXPECT_EQ(daemon_->requestTcp(n("SHUTDOWN")), "Command not allowed on a TCP socket. ERROR\n");
    EXPECT_EQ(daemon_->requestTcp(z("RELOAD")), "Command not allowed on a TCP socket. ERROR\0"s);
    EXPECT_EQ(daemon_->requestTcp(z("PING")), "PONG\0"s);
    EXPECT_EQ(daemon_->request(n("RELOAD")), "RELOADING\n");
    EXPECT_EQ(daemon_->request(z("INSTREAM") + chunk(asText(viruses_[0].bytes)) + chunk("")),
              "stream: " + name + " FOUND\0"s);
    EXPECT_EQ(daemon_->request(n("SHUTDOWN")), "");
    EXPECT_EQ(daemon_->waitForExit(60), 0);
    EXPECT_FALSE(fs::exists(daemon_->socket()));
}

TEST_F(Daemon, ControlOverTcpWhenConfigured) {
    const fs::path config = temp_.path() / "varnoqd.conf";
    std::ofstream(config) << "TCPControl yes\nVersionName ClamAV\n";
    start({"--config-file=" + config.string()});
    EXPECT_EQ(daemon_->requestTcp(z("VERSION")).rfind(std::string("ClamAV ") + VARNOQ_VERSION + "/8/", 0), 0u);
    EXPECT_EQ(daemon_->requestTcp(n("RELOAD")), "RELOADING\n");
    EXPECT_EQ(daemon_->requestTcp(n("SHUTDOWN")), "");
    EXPECT_EQ(daemon_->waitForExit(60), 0);
}

TEST_F(Daemon, FailedReloadKeepsTheLoadedSignatures) {
    const fs::path db = temp_.path() / "db";
    fs::create_directories(db);
    fs::copy_file(builtBinary("qz3") / "qz100031.qzi", db / "qz100031.qzi");
    fs::copy_file(builtBinary("qz3") / "qz100031.qzr", db / "qz100031.qzr");
    start({"--database-directory=" + db.string()});
    const std::string stream = z("INSTREAM") + chunk(asText(viruses_[0].bytes)) + chunk("");
    const std::string found = "stream: " + viruses_[0].name + " FOUND\0"s;
    ASSERT_EQ(daemon_->request(stream), found);
    fs::remove(db / "qz100031.qzr");
    EXPECT_EQ(daemon_->request(n("RELOAD")), "RELOADING\n");
    // The load runs after the reply, on its own thread.
    for (int i = 0; i < 400 && slurpLog().find("reload failed") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(slurpLog().find("reload failed"), std::string::npos) << slurpLog();
    EXPECT_EQ(daemon_->request(stream), found);
    // SIGUSR2 loads again too, and with the file back the load works.
    fs::copy_file(builtBinary("qz3") / "qz100031.qzr", db / "qz100031.qzr");
    ASSERT_EQ(::kill(daemon_->pid(), SIGUSR2), 0);
    for (int i = 0; i < 400 && slurpLog().find("signatures reloaded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(slurpLog().find("signatures reloaded: 8 records"), std::string::npos) << slurpLog();
    EXPECT_EQ(daemon_->request(stream), found);
}

TEST_F(Daemon, SighupOpensTheLogFileAgain) {
    start();
    // A rotation: the file is moved away, SIGHUP, and the next lines go to
    // a new file of the configured name.
    const fs::path log = daemon_->log();
    fs::rename(log, log.string() + ".1");
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    std::string text;
    for (int i = 0; i < 400 && text.find("log file opened again") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        text = slurpLog();
    }
    EXPECT_NE(text.find("log file opened again"), std::string::npos) << text;
    EXPECT_EQ(daemon_->request(n("RELOAD")), "RELOADING\n");
    for (int i = 0; i < 400 && slurpLog().find("signatures reloaded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(slurpLog().find("signatures reloaded"), std::string::npos) << slurpLog();
    EXPECT_EQ(daemon_->request(z("PING")), "PONG\0"s);
}

TEST_F(Daemon, FaultsLeaveItServing) {
    start({"--stream-max-length=64K", "--max-command-length=1K", "--command-read-timeout=2", "--read-timeout=2",
           "--idle-timeout=2"});
    const std::string big(70 * 1024, 'a');
    struct Fault {
        const char *label;
        std::string send;
        std::string reply;  // what comes back before the daemon closes
    };
    std::mt19937 random(20);
    std::string garbage(20000, '\0');
    for (auto &c : garbage) c = static_cast<char>(random() & 0xff);
    garbage[0] = 'x';
    const std::vector<Fault> faults = {
        {"oversized in one chunk", z("INSTREAM") + chunk(big) + chunk(""), "INSTREAM size limit exceeded. ERROR\0"s},
        {"oversized over chunks", z("INSTREAM") + chunk(big.substr(0, 40000)) + chunk(big.substr(0, 40000)),
         "INSTREAM size limit exceeded. ERROR\0"s},
        {"oversized length field only", z("INSTREAM") + "\xff\xff\xff\xff"s, "INSTREAM size limit exceeded. ERROR\0"s},
        {"command too long", "n" + std::string(5000, 'A'), "UNKNOWN COMMAND\n"},
        {"z command too long", "zSCAN /" + std::string(5000, 'A'), "UNKNOWN COMMAND\0"s},
        {"random bytes", garbage, "UNKNOWN COMMAND\n"},
        {"truncated chunk, then silence", z("INSTREAM") + chunk("abcdef").substr(0, 7), ""},
        {"command never ended", "zPING", ""},
        {"a session that stops talking", z("IDSESSION") + z("PING"), "1: PONG\0"s},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.label);
        // Closing with the client's bytes unread resets the connection
        // after the reply, as clamd's does.
        std::string reply = daemon_->request(f.send, 30);
        if (reply.size() >= 7 && reply.substr(reply.size() - 7) == "<RESET>") reply.resize(reply.size() - 7);
        EXPECT_EQ(reply, f.reply);
        EXPECT_EQ(daemon_->request(z("PING")), "PONG\0"s);
    }
    // Clients that vanish mid-stream and mid-command.
    for (int i = 0; i < 20; ++i) {
        const int s = connectUnix(daemon_->socket());
        ASSERT_GE(s, 0);
        sendAll(s, i % 2 == 0 ? z("INSTREAM") + chunk(asText(viruses_[0].bytes)).substr(0, 3000) : "nSCA");
        ::close(s);
    }
    EXPECT_EQ(daemon_->request(z("INSTREAM") + chunk(asText(viruses_[0].bytes)) + chunk("")),
              "stream: " + viruses_[0].name + " FOUND\0"s);
    EXPECT_TRUE(daemon_->running());
}

TEST_F(Daemon, StreamsWaitPastTheMemoryBudgetAndAllFinish) {
    start({"--max-stream-memory=256K", "--stream-max-length=200K", "--max-threads=2"});
    // Three streams of 120 KiB each, unfinished: more than the budget.
    const std::string part(120 * 1024, 'a');
    std::vector<int> streams;
    for (int i = 0; i < 3; ++i) {
        const int s = connectUnix(daemon_->socket());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendAll(s, z("INSTREAM") + chunk(part)));
        streams.push_back(s);
    }
    bool reached = false;
    for (int i = 0; i < 400 && !reached; ++i) {
        reached = slurpLog().find("MaxStreamMemory reached") != std::string::npos;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reached) << slurpLog();
    // Commands go on meanwhile, and every stream finishes once it may.
    EXPECT_EQ(daemon_->request(z("PING")), "PONG\0"s);
    for (const int s : streams) ASSERT_TRUE(sendAll(s, chunk("b") + chunk("")));
    for (const int s : streams) {
        EXPECT_EQ(readAll(s, 60), "stream: OK\0"s);
        ::close(s);
    }
    EXPECT_EQ(daemon_->request(z("INSTREAM") + chunk(asText(viruses_[0].bytes)) + chunk("")),
              "stream: " + viruses_[0].name + " FOUND\0"s);
}

TEST_F(Daemon, IdleConnectionsDoNotBlockAWorkingClient) {
    start({"--max-threads=2"});
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        const int s = i % 2 == 0 ? connectUnix(daemon_->socket()) : connectTcp(daemon_->port());
        ASSERT_GE(s, 0) << i;
        // Half of them start a command or a stream and stop.
        if (i % 4 == 1) sendAll(s, z("INSTREAM") + chunk("abc").substr(0, 5));
        if (i % 4 == 3) sendAll(s, "zSCAN /");
        idle.push_back(s);
    }
    EXPECT_EQ(daemon_->request(z("PING")), "PONG\0"s);
    EXPECT_EQ(daemon_->requestTcp(z("INSTREAM") + chunk(asText(viruses_[6].bytes)) + chunk("")),
              "stream: " + viruses_[6].name + " FOUND\0"s);
    for (const int s : idle) ::close(s);
}

TEST_F(Daemon, SigtermFinishesTheScanInProgress) {
    namespace corpus = varnoq::test::corpus;
    // A walk long enough to be caught in the middle: the corpus folder.
    if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << corpus::corpusDir();
    const std::string tree = fs::weakly_canonical(corpus::corpusDir()).string();
    start({"--max-threads=1"});
    // The whole answer of a walk over the corpus (its damaged documents are
    // ERROR lines), then the same walk with SIGTERM once it has begun.
    const std::string whole = daemon_->request(n("CONTSCAN " + tree), 300);
    ASSERT_NE(whole.find(" ERROR\n"), std::string::npos) << whole;
    ASSERT_EQ(whole.find("<TIMEOUT>"), std::string::npos);
    const int s = connectUnix(daemon_->socket());
    ASSERT_GE(s, 0);
    sendAll(s, n("CONTSCAN " + tree));
    char first = 0;
    ASSERT_EQ(::recv(s, &first, 1, 0), 1);  // the walk is under way
    ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
    const std::string rest = readAll(s, 300);
    ::close(s);
    EXPECT_EQ(std::string(1, first) + rest, whole);
    EXPECT_EQ(daemon_->waitForExit(60), 0);
    // Nothing new is taken once stopping.
    EXPECT_EQ(daemon_->request(z("PING")), "<NO CONNECTION>");
}

TEST_F(Daemon, PathCommandsReadAsTheDaemonsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The daemon runs as "nobody" once its socket is open: what nobody may
    // not read is refused, never reported clean.
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const fs::path open = tree_ / "b-virus.doc";
    const fs::path closed = tree_ / "closed.doc";
    writeFile(closed, viruses_[0].bytes);
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
    start({"--user=nobody"});
    EXPECT_EQ(daemon_->request(n("SCAN " + open.string())), open.string() + ": " + viruses_[0].name + " FOUND\n");
    EXPECT_EQ(daemon_->request(n("SCAN " + closed.string())),
              closed.string() + ": Access denied (cannot open: Permission denied) ERROR\n");
    // A descriptor the client opened is scanned whatever the daemon may open.
    const int fd = ::open(closed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int s = connectUnix(daemon_->socket());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(sendWithDescriptor(s, z("FILDES") + "x", fd));
    const std::string reply = readAll(s);
    ::close(s);
    ::close(fd);
    EXPECT_TRUE(std::regex_match(reply, std::regex("fd\\[[0-9]+\\]: " + viruses_[0].name + " FOUND\\x00"s))) << reply;
}

TEST_F(Daemon, BackgroundStartWritesAndRemovesItsPidFile) {
    const fs::path socket = temp_.path() / "bg.sock";
    const fs::path pidFile = temp_.path() / "varnoqd.pid";
    // Without Foreground the starting process returns once the daemon runs
    // on its own.
    const std::string command = shellQuote(builtBinary("varnoqd").string()) + " --foreground=no --local-socket=" +
                                shellQuote(socket.string()) + " --pid-file=" + shellQuote(pidFile.string()) +
                                " --log-file=" + shellQuote((temp_.path() / "varnoqd.log").string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Whatever fails below, the daemon does not outlive the test.
    struct StopOnExit {
        fs::path pidFile;
        ~StopOnExit() {
            std::ifstream in(pidFile);
            pid_t pid = 0;
            if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
        }
    } stopOnExit{pidFile};
    ASSERT_EQ(pingUntilAnswered(socket, [] { return true; }), "PONG\0"s);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 1);
    const int s = connectUnix(socket);
    ASSERT_GE(s, 0);
    sendAll(s, n("SHUTDOWN"));
    readAll(s);
    ::close(s);
    bool gone = false;
    for (int i = 0; i < 1200 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0 && !fs::exists(pidFile);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << slurpLog();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Daemon, TakesTheSocketsSystemdHandsOver) {
    // systemd-socket-activate listens, then starts the daemon with the
    // socket as descriptor 3 (LISTEN_FDS), as varnoqd.socket does.
    const fs::path socket = temp_.path() / "activated.sock";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string listen = "--listen=" + socket.string();
        const std::string daemon = builtBinary("varnoqd").string();
        const std::string log = "--log-file=" + (temp_.path() / "varnoqd.log").string();
        ::execlp("systemd-socket-activate", "systemd-socket-activate", listen.c_str(), daemon.c_str(),
                 "--foreground=yes", log.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int ignored = 0;
    EXPECT_EQ(pingUntilAnswered(socket, [&] { return ::waitpid(pid, &ignored, WNOHANG) == 0; }), "PONG\0"s);
    // Local socket by its kind: FILDES and the control commands work there.
    const int s = connectUnix(socket);
    ASSERT_GE(s, 0);
    sendAll(s, n("SHUTDOWN"));
    EXPECT_EQ(readAll(s), "");
    ::close(s);
    int status = -1;
    for (int i = 0; i < 1200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << slurpLog();
}

}  // namespace
