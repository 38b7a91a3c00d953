// The work one scan may do, in units of about one byte of work each (bytes
// read, decompressed, inflated or matched; a fixed number per record or
// directory node walked), with the scan's wall-time bound and its
// cancellation flag. Work is charged before it is done: a charge that the
// budget cannot pay is refused, and from then on every charge is refused,
// so a caller that sees a refusal ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace varnoq {

enum class WorkStop : uint8_t {
    None,
    Exhausted,  // the units ran out
    TimeUp,     // the wall-time bound passed
    Cancelled,  // the caller's flag was set
};

class WorkBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Unlimited, no time bound, no flag: what a budget is before a scan
    // sets it (and what tools that take a document apart use).
    WorkBudget() = default;

    // units: what may be charged. maxTime 0: no time bound. cancel may be
    // null. clock empty: std::chrono::steady_clock.
    void start(uint64_t units, std::chrono::milliseconds maxTime, const std::atomic<bool> *cancel, Clock clock);

    // Takes n units for work about to be done; false (nothing taken) when
    // they are not there, the time is up or the flag is set.
    bool charge(uint64_t n);

    bool stopped() const { return stop_ != WorkStop::None; }
    WorkStop stop() const { return stop_; }
    uint64_t used() const { return used_; }
    uint64_t units() const { return units_; }

private:
    bool timeUp();

    uint64_t units_ = std::numeric_limits<uint64_t>::max();
    uint64_t used_ = 0;
    // The clock is read when this many units were charged since it was
    // last read (and at the first charge): often enough for a bound in
    // milliseconds, rarely enough to cost nothing.
    uint64_t nextClockRead_ = 0;
    std::chrono::milliseconds maxTime_{0};
    std::chrono::steady_clock::time_point deadline_{};
    const std::atomic<bool> *cancel_ = nullptr;
    Clock clock_;
    WorkStop stop_ = WorkStop::None;
};

// A null budget pays for everything: the parsers take one optionally.
inline bool charge(WorkBudget *budget, uint64_t n) { return budget == nullptr || budget->charge(n); }

}  // namespace varnoq
