/*
 * Makes itself the log sink for as long as it lives: the constructor installs a callback, the
 * destructor takes it away. The callback stores lines in arrival order with their stream, and the
 * readers return copies. One mutex covers both sides, so a test can read while other threads are
 * still logging.
 */
#pragma once
// Collects the log lines written while it lives (they still reach the terminal unless told not to).

#include "voxlet_core/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::test_support {

class LogCapture {
public:
    struct Line {
        voxlet_core::log::Stream stream;
        std::string text;
    };

    explicit LogCapture(bool echo = true) {
        voxlet_core::log::set_sink(
            [this](voxlet_core::log::Stream s, std::string_view line) {
                std::lock_guard lk(mu_);
                // The text is copied because the view is only promised for the duration of the
                // call.
                lines_.push_back({s, std::string(line)});
            },
            echo);
    }
    ~LogCapture() { voxlet_core::log::set_sink(nullptr); }
    // The installed callback holds `this`, so a copy would receive no lines, yet its destructor
    // would remove the sink.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines(voxlet_core::log::Stream stream) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.stream == stream) out.push_back(l.text);
        }
        return out;
    }
    std::vector<std::string> out() const { return lines(voxlet_core::log::Stream::Out); }
    std::vector<std::string> err() const { return lines(voxlet_core::log::Stream::Err); }
    // Both streams interleaved as they arrived: "a" then "b" gives "a\nb\n", and no lines give an
    // empty string.
    std::string all() const {
        std::lock_guard lk(mu_);
        std::string s;
        for (const auto& l : lines_) s += l.text + "\n";
        return s;
    }

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace dictova::test_support
