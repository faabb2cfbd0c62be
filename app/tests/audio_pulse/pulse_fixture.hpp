#pragma once
// Test helpers around the private PulseAudio daemon that tests/env/with-pulse.sh starts: pipe
// sources loaded and unloaded with pactl, a writer that feeds a FIFO, speech made with espeak-ng.

#include "audio/pcm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace dictova::test_support {

// The daemon's scratch directory; fails the test plainly when the wrapper did not start one.
std::string pulse_dir();

// Runs a shell command; its standard output, or a failure when it does not exit with 0.
std::string run(const std::string& command);

// A pipe source loaded for one test and made the default source; unloaded when it goes.
class PipeSource {
public:
    PipeSource(const std::string& name, const std::string& format, unsigned rate, unsigned channels);
    ~PipeSource();
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    const std::string& fifo() const { return fifo_; }
    void unload();

private:
    std::string fifo_;
    std::string module_;
};

// Writes bytes into a FIFO from a thread of its own (the pipe holds only 64 KiB at a time), in
// atomic writes of whole frames: the pipe source aborts the daemon when it reads part of a frame.
class FifoWriter {
public:
    FifoWriter(const std::string& fifo, std::vector<std::uint8_t> bytes, std::size_t frame_bytes = 2);
    ~FifoWriter();
    // Waits until every byte is in the pipe; false when the reader went away first.
    bool finish();

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> complete_{false};
    std::thread thread_;
};

// Receives until `count` blocks have come or the deadline passes.
std::vector<audio::Pcm> receive_blocks(audio::PcmReceiver& rx, std::size_t count,
                                       std::chrono::seconds limit = std::chrono::seconds(20));

// A few seconds of synthesised English speech, converted by sox into raw samples with the given
// sox output options (e.g. "-e signed -b 16 -L -c 1 -r 44100").
std::vector<std::uint8_t> speech(const std::string& sox_format);

}  // namespace dictova::test_support
