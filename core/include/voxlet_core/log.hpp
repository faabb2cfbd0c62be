#pragma once
// One line per message, written whole and flushed at once: progress on standard output,
// failures on standard error. Tests may install a sink to read the lines.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace voxlet_core::log {

enum class Stream { Out, Err };

void write_line(Stream stream, std::string_view line);

// Replaces where lines go (nullptr restores stdout/stderr). Lines still reach the terminal too
// when `echo` is true.
void set_sink(std::function<void(Stream, std::string_view)> sink, bool echo = true);

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
    write_line(Stream::Out, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void err(fmt::format_string<Args...> f, Args&&... args) {
    write_line(Stream::Err, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace voxlet_core::log
