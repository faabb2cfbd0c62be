/*
 * Passes each line to the sink, if one is set, and writes it to stdout or stderr unless that sink
 * turned echo off. One mutex covers both steps, so lines do not mix, and a sink must not log or
 * replace itself.
 */
#include "voxlet_core/log.hpp"

#include <cstdio>
#include <mutex>

namespace voxlet_core::log {
namespace {

std::mutex& lock() {
    static std::mutex mu;
    return mu;
}

struct SinkState {
    std::function<void(Stream, std::string_view)> sink;
    bool echo = true;
};

SinkState& sink_state() {
    static SinkState s;
    return s;
}

}  // namespace

void write_line(Stream stream, std::string_view line) {
    std::lock_guard lk(lock());
    auto& s = sink_state();
    if (s.sink) s.sink(stream, line);
    if (s.sink && !s.echo) return;
    std::string whole(line);
    whole += '\n';
    FILE* f = stream == Stream::Out ? stdout : stderr;
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fflush(f);
}

void set_sink(std::function<void(Stream, std::string_view)> sink, bool echo) {
    std::lock_guard lk(lock());
    sink_state() = {std::move(sink), echo};
}

}  // namespace voxlet_core::log
