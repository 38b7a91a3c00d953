// varnoq-bench-read [--head N] [-j N] [--align A] [--offset K] PATH...
//
// The read-only baseline of the whole-process benchmarks: walks the named
// paths in varnoq-scan -r's order (entries sorted by name, depth first,
// symbolic links never followed, only regular files, types taken from the
// folder listing) and opens, reads and closes every file, doing nothing
// with the bytes. With --head N it reads
// only the first N bytes of each file (what a scanner must read at least to
// see whether a file is a compound document); otherwise it reads every
// file whole. This is what the scanner's work costs before any parsing or
// matching: the physical limit on this machine. Reads go into a buffer
// aligned to A bytes (default 4096, a page) and K bytes past that (default
// 0): the kernel's copy into a destination off a cache line (what malloc
// returns for a large block is 16 bytes past one) costs several times as
// much here, so only the aligned read is the floor.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 1u << 20;  // one read call per MiB

struct Totals {
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> checksum{0};  // keeps the reads from being optimised away
};

std::size_t gAlign = 4096;
std::size_t gOffset = 0;

// A block at gOffset bytes past a gAlign boundary.
class Buffer {
public:
    explicit Buffer(std::size_t n) : size_(n) {
        const std::size_t total = (n + gOffset + gAlign - 1) / gAlign * gAlign;
        base_ = static_cast<uint8_t *>(std::aligned_alloc(gAlign, total));
        if (base_ == nullptr) std::abort();
    }
    ~Buffer() { std::free(base_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data() { return base_ + gOffset; }
    std::size_t size() const { return size_; }
    uint8_t operator[](std::size_t i) const { return base_[gOffset + i]; }

private:
    uint8_t *base_ = nullptr;
    std::size_t size_;
};

class Reader {
public:
    Reader(std::size_t head, Totals &totals) : head_(head), totals_(totals), buffer_(head ? head : kReadBlock) {}

    void readFile(const fs::path &path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            totals_.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        uint64_t total = 0;
        if (head_ != 0) {
            // One read of the head, as a header check does.
            const ssize_t n = ::read(fd, buffer_.data(), head_);
            if (n < 0) totals_.errors.fetch_add(1, std::memory_order_relaxed);
            if (n > 0) {
                total = static_cast<uint64_t>(n);
                sum_ += buffer_[0];
            }
        } else {
            // The size, then exactly that many bytes: no read past the end.
            struct stat st {};
            uint64_t left = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
            while (left > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buffer_.size()));
                const ssize_t n = ::read(fd, buffer_.data(), want);
                if (n <= 0) {
                    if (n < 0) totals_.errors.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
                total += static_cast<uint64_t>(n);
                left -= static_cast<uint64_t>(n);
                sum_ += buffer_[0];
            }
        }
        ::close(fd);
        totals_.files.fetch_add(1, std::memory_order_relaxed);
        totals_.bytes.fetch_add(total, std::memory_order_relaxed);
    }

    ~Reader() { totals_.checksum.fetch_add(sum_, std::memory_order_relaxed); }

private:
    std::size_t head_;
    Totals &totals_;
    Buffer buffer_;
    uint64_t sum_ = 0;
};

class Queue {
public:
    void push(fs::path p) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(p));
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    std::optional<fs::path> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        fs::path p = std::move(items_.front());
        items_.pop_front();
        return p;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<fs::path> items_;
    bool closed_ = false;
};

struct Entry {
    fs::path path;
    fs::file_type type;
};

std::vector<Entry> listFolder(const fs::path &folder, Totals &totals) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        totals.errors.fetch_add(1);
        return entries;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The entry's own type as the folder listing gives it (d_type):
        // no call per entry where the file system reports types.
        std::error_code typeError;
        fs::file_type type = fs::file_type::unknown;
        if (it->is_symlink(typeError)) type = fs::file_type::symlink;
        else if (!typeError && it->is_regular_file(typeError)) type = fs::file_type::regular;
        else if (!typeError && it->is_directory(typeError)) type = fs::file_type::directory;
        if (typeError) continue;
        entries.push_back({it->path(), type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.path.filename().native() < b.path.filename().native();
    });
    return entries;
}

template <typename Sink>
void walk(const fs::path &root, Totals &totals, const Sink &sink) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(root, ec);
    if (ec) {
        totals.errors.fetch_add(1);
        return;
    }
    if (st.type() == fs::file_type::regular) {
        sink(root);
        return;
    }
    if (st.type() != fs::file_type::directory) return;
    struct Level {
        std::vector<Entry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({listFolder(root, totals), 0});
    while (!stack.empty()) {
        Level &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        Entry entry = std::move(top.entries[top.next++]);
        if (entry.type == fs::file_type::regular) {
            sink(entry.path);
        } else if (entry.type == fs::file_type::directory) {
            stack.push_back({listFolder(entry.path, totals), 0});
        }
    }
}

int usage() {
    std::fprintf(stderr, "usage: varnoq-bench-read [--head N] [-j N] [--align A] [--offset K] PATH...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t head = 0;
    unsigned jobs = 1;
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--align" || arg == "--offset") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            if (arg == "--align") {
                if (value < sizeof(void *) || value > 65536 || (value & (value - 1)) != 0) return usage();
                gAlign = value;
            } else {
                if (value > 65536) return usage();
                gOffset = value;
            }
        } else if ((arg == "--head" || arg == "-j") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            if (value == 0 || value > (1ul << 30)) return usage();
            if (arg == "--head") head = value;
            else jobs = static_cast<unsigned>(std::min(value, 256ul));
        } else if (arg == "-r") {
            // Accepted for symmetry with the scanners; the walk always recurses.
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.empty()) return usage();

    Totals totals;
    if (jobs == 1) {
        Reader reader(head, totals);
        for (const auto &p : paths) walk(p, totals, [&](const fs::path &f) { reader.readFile(f); });
    } else {
        Queue queue;
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < jobs; ++i) {
            workers.emplace_back([&] {
                Reader reader(head, totals);
                while (auto p = queue.pop()) reader.readFile(*p);
            });
        }
        for (const auto &p : paths) walk(p, totals, [&](const fs::path &f) { queue.push(f); });
        queue.close();
        for (auto &w : workers) w.join();
    }
    std::printf("files %llu bytes %llu errors %llu (checksum %llu)\n",
                static_cast<unsigned long long>(totals.files.load()),
                static_cast<unsigned long long>(totals.bytes.load()),
                static_cast<unsigned long long>(totals.errors.load()),
                static_cast<unsigned long long>(totals.checksum.load()));
    return totals.errors.load() == 0 ? 0 : 1;
}
