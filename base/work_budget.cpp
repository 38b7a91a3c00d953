#include "base/work_budget.h"

#include <utility>

namespace varnoq {

namespace {
constexpr uint64_t kClockStride = 1u << 16;
}  // namespace

void WorkBudget::start(uint64_t units, std::chrono::milliseconds maxTime, const std::atomic<bool> *cancel,
                       Clock clock) {
    units_ = units;
    used_ = 0;
    nextClockRead_ = 0;
    maxTime_ = maxTime;
    cancel_ = cancel;
    clock_ = std::move(clock);
    stop_ = WorkStop::None;
    if (maxTime_.count() > 0) deadline_ = (clock_ ? clock_() : std::chrono::steady_clock::now()) + maxTime_;
}

bool WorkBudget::timeUp() {
    if (maxTime_.count() <= 0 || used_ < nextClockRead_) return false;
    nextClockRead_ = used_ + kClockStride;
    return (clock_ ? clock_() : std::chrono::steady_clock::now()) >= deadline_;
}

bool WorkBudget::charge(uint64_t n) {
    if (stop_ != WorkStop::None) return false;
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
        stop_ = WorkStop::Cancelled;
        return false;
    }
    if (n > units_ - used_) {
        stop_ = WorkStop::Exhausted;
        return false;
    }
    if (timeUp()) {
        stop_ = WorkStop::TimeUp;
        return false;
    }
    used_ += n;
    return true;
}

}  // namespace varnoq
