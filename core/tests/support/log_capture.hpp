/*
 * Registers a sink with the logger for the object's lifetime and stores each line it is handed
 * with its stream and a steady-clock time. The sink appends under the mutex and then wakes
 * wait_for(); the readers take the same mutex and return copies, so a result stays usable while
 * more lines arrive. The sink holds a pointer to the object, which is why copying is deleted.
 */
#pragma once
// Collects the log lines written while it lives, with the moment each was written; a test can
// wait for a line. Lines still reach the terminal unless told not to.

#include "voxlet_core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::test_support {

class LogCapture {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        voxlet_core::log::Stream stream;
        std::string text;
        Clock::time_point at;
    };

    explicit LogCapture(bool echo = true) {
        voxlet_core::log::set_sink(
            [this](voxlet_core::log::Stream s, std::string_view line) {
                {
                    std::lock_guard lk(mu_);
                    lines_.push_back({s, std::string(line), Clock::now()});
                }
                // Notified after the inner block has released the mutex, so a woken waiter can
                // take it straight away.
                cv_.notify_all();
            },
            echo);
    }
    ~LogCapture() { voxlet_core::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The first line containing `needle` (after the first `from` lines), once it is there.
    std::optional<Line> wait_for(std::string_view needle, Clock::duration limit = std::chrono::seconds(20),
                                 std::size_t from = 0) {
        std::unique_lock lk(mu_);
        std::optional<Line> found;
        // The predicate also runs before the first sleep, so a line already stored returns at
        // once. It runs with the lock held, and found stays empty if the limit passes. To match
        // only lines from a later action, take size() before it and pass that as from; clear()
        // restarts the positions at 0.
        cv_.wait_for(lk, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].text.find(needle) != std::string::npos) {
                    found = lines_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::size_t count(std::string_view needle) const {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        // Counts lines, not hits: a line holding the needle twice adds 1.
        for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
        return n;
    }

    std::vector<Line> entries() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> lines(voxlet_core::log::Stream stream) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.stream == stream) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> out() const { return lines(voxlet_core::log::Stream::Out); }
    std::vector<std::string> err() const { return lines(voxlet_core::log::Stream::Err); }
    std::string all() const {
        std::lock_guard lk(mu_);
        std::string s;
        for (const auto& l : lines_) s += l.text + "\n";
        return s;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return lines_.size();
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace dictova::test_support
