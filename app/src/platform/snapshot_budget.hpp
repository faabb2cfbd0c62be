#pragma once
// How much another program's clipboard may cost a paste: the snapshot taken before each paste (and
// put back after it) has one budget of time and bytes for everything the owner offers, both
// selections together, the text read first. What does not fit is left out, and the log says so.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace dictova::platform {

// 32 MiB keeps a large screenshot in a few formats. 500 ms is what a paste waits at most on an
// owner that is slow to answer: an image converted on demand into a dozen formats takes seconds,
// and meanwhile the dictation's text is not pasted.
struct SnapshotLimits {
    std::size_t bytes = 32u << 20;
    std::chrono::milliseconds time{500};
};

class SnapshotBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit SnapshotBudget(SnapshotLimits limits, Clock::time_point start = Clock::now())
        : deadline_(start + limits.time), bytes_left_(limits.bytes) {}

    Clock::time_point deadline() const { return deadline_; }
    std::size_t bytes_left() const { return bytes_left_; }
    void spend(std::size_t bytes) { bytes_left_ -= std::min(bytes, bytes_left_); }
    bool spent(Clock::time_point now = Clock::now()) const { return bytes_left_ == 0 || now >= deadline_; }

private:
    Clock::time_point deadline_;
    std::size_t bytes_left_;
};

}  // namespace dictova::platform
