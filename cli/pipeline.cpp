#include "cli/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace varnoq::cli {

namespace {

// Puts outcomes back into walk order before they reach the reporter, and
// holds the walk back when it runs too far ahead of the reporting, which
// bounds both the queue and the outcomes waiting for an earlier one.
class OrderedSink {
public:
    OrderedSink(Reporter &reporter, uint64_t window) : reporter_(reporter), window_(window) {}

    void deliver(uint64_t sequence, Outcome outcome) {
        std::lock_guard lock(mutex_);
        if (sequence == next_) {
            // The one awaited: reported at once, without a stop in the map.
            reporter_.report(outcome);
            ++next_;
        } else {
            waiting_.emplace(sequence, std::move(outcome));
        }
        while (!waiting_.empty() && waiting_.begin()->first == next_) {
            reporter_.report(waiting_.begin()->second);
            waiting_.erase(waiting_.begin());
            ++next_;
        }
        advanced_.notify_all();
    }

    // Blocks until `sequence` is within the window of what has been reported.
    void waitForRoom(uint64_t sequence) {
        std::unique_lock lock(mutex_);
        advanced_.wait(lock, [&] { return sequence < next_ + window_; });
    }

private:
    Reporter &reporter_;
    const uint64_t window_;
    std::mutex mutex_;
    std::condition_variable advanced_;
    std::map<uint64_t, Outcome> waiting_;
    uint64_t next_ = 0;
};

struct Job {
    uint64_t sequence = 0;
    uint64_t size = 0;  // the walk's size hint, 0 when unknown
    std::filesystem::path path;
};

// The files waiting, the largest known first (a document of megabytes
// started last would leave every other thread idle at the end), otherwise
// in walk order; the reporting puts outcomes back into walk order.
class JobQueue {
public:
    void push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            std::push_heap(jobs_.begin(), jobs_.end(), later);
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
    // Empty once the queue is closed and drained.
    std::optional<Job> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return std::nullopt;
        std::pop_heap(jobs_.begin(), jobs_.end(), later);
        Job job = std::move(jobs_.back());
        jobs_.pop_back();
        return job;
    }

private:
    // The heap's order: true when a is taken after b.
    static bool later(const Job &a, const Job &b) {
        return a.size != b.size ? a.size < b.size : a.sequence > b.sequence;
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Job> jobs_;
    bool closed_ = false;
};

// scanOneFile reports file problems as outcomes; this also turns anything
// unexpected (out of memory in the scanner's own containers) into an error
// line for that file instead of ending the batch.
Outcome scanGuarded(const Engine &engine, const std::filesystem::path &path, const ScanSettings &settings) {
    try {
        return scanOneFile(engine, path, settings);
    } catch (const std::exception &e) {
        Outcome outcome;
        outcome.path = path;
        outcome.status = Status::Error;
        outcome.message = std::string("scan failed: ") + e.what();
        return outcome;
    }
}

}  // namespace

void runPipeline(const Engine &engine, const std::vector<std::filesystem::path> &paths,
                 const PipelineSettings &settings, Reporter &reporter, const std::atomic<bool> &stop) {
    const unsigned jobs = settings.jobs == 0 ? 1 : settings.jobs;
    // Files differ in cost by four orders of magnitude (a large presentation
    // inflates for tens of milliseconds): a window of a few dozen files lets
    // one of them idle every other thread. Thousands of waiting outcomes
    // are a few megabytes.
    OrderedSink sink(reporter, 256u * jobs + 1024u);
    JobQueue queue;
    std::vector<std::thread> workers;
    if (jobs > 1) {
        workers.reserve(jobs);
        for (unsigned i = 0; i < jobs; ++i) {
            workers.emplace_back([&] {
                while (auto job = queue.pop()) {
                    // After an interrupt, queued files are dropped; the one
                    // being scanned ends at its budget's next charge.
                    if (stop.load()) continue;
                    sink.deliver(job->sequence, scanGuarded(engine, job->path, settings.scan));
                }
            });
        }
    }

    uint64_t sequence = 0;
    const Walker walker(settings.walk, stop);
    const Walker::Sink onItem = [&](WalkItem &&item) {
        const uint64_t mine = sequence++;
        sink.waitForRoom(mine);
        if (item.ready) {
            sink.deliver(mine, std::move(*item.ready));
        } else if (jobs > 1) {
            queue.push(Job{mine, item.sizeHint, std::move(item.path)});
        } else {
            sink.deliver(mine, scanGuarded(engine, item.path, settings.scan));
        }
    };
    for (const auto &path : paths) {
        if (stop.load()) break;
        walker.walkArgument(path, onItem);
    }
    queue.close();
    for (auto &worker : workers) worker.join();
}

}  // namespace varnoq::cli
