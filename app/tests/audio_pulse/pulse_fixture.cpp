/*
 * Starts the audio input side of a test by shelling out to pactl, espeak-ng and sox and by feeding
 * sample bytes into a pipe source's FIFO. A test loads a source, which creates the FIFO's reader,
 * and only then starts a writer, because the writer's open fails when nobody is reading. Blocks
 * that come out of the capture path are collected under a deadline. Helpers report trouble through
 * ADD_FAILURE, which marks the test failed but lets the caller go on.
 */
#include "pulse_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace dictova::test_support {

std::string pulse_dir() {
    const char* dir = std::getenv("DICTOVA_PULSE_DIR");
    if (!dir || !*dir) {
        ADD_FAILURE() << "no private PulseAudio daemon: run this test through tests/env/with-pulse.sh";
        return {};
    }
    return dir;
}

// Standard error is folded into the result so that a failed command's message can be shown.
// Trailing newlines and spaces are cut, which leaves pactl's module index ready to be put into the
// unload command.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    // pclose gives a wait status, not the bare exit code: a command that exits with 1 shows here
    // as 256.
    if (status != 0) ADD_FAILURE() << "`" << command << "` failed (" << status << "): " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

PipeSource::PipeSource(const std::string& name, const std::string& format, unsigned rate, unsigned channels)
    : fifo_(pulse_dir() + "/" + name + ".fifo") {
    module_ = run("pactl load-module module-pipe-source source_name=" + name + " file=" + fifo_ + " format=" + format +
                  " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels));
    run("pactl set-default-source " + name);
}

PipeSource::~PipeSource() { unload(); }

void PipeSource::unload() {
    if (module_.empty()) return;
    // The exchange empties module_ as the command is built, so the destructor does nothing after
    // an explicit unload().
    run("pactl unload-module " + std::exchange(module_, {}));
}

// The piece size is PIPE_BUF rounded down to whole frames: with 4096 and 6-byte frames, 682 * 6 =
// 4092. frame_bytes must be from 1 to PIPE_BUF. The header declares thread_ after both flags, so
// they are initialised before the thread can touch them.
FifoWriter::FifoWriter(const std::string& fifo, std::vector<std::uint8_t> bytes, std::size_t frame_bytes)
    : thread_([this, fifo, bytes = std::move(bytes), piece = PIPE_BUF / frame_bytes * frame_bytes] {
          // The source holds its FIFO open for reading, so this open does not wait.
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          std::size_t at = 0;
          while (at < bytes.size() && !stop_) {
              const ssize_t n = ::write(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
              if (n > 0) {
                  at += static_cast<std::size_t>(n);
              } else if (n < 0 && errno == EAGAIN) {
                  // The pipe is full. The 50 ms limit lets the loop look at stop_ again even if
                  // the reader never drains it.
                  pollfd pfd{fd, POLLOUT, 0};
                  ::poll(&pfd, 1, 50);
              } else if (n < 0 && errno != EINTR) {
                  // A vanished reader ends up here as EPIPE only while SIGPIPE is ignored; by
                  // default the signal ends the process.
                  break;
              }
          }
          complete_ = at == bytes.size();
          ::close(fd);
      }) {}

FifoWriter::~FifoWriter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool FifoWriter::finish() {
    if (thread_.joinable()) thread_.join();
    return complete_;
}

std::vector<audio::Pcm> receive_blocks(audio::PcmReceiver& rx, std::size_t count, std::chrono::seconds limit) {
    std::vector<audio::Pcm> blocks;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (blocks.size() < count) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Each wait gets only the time left, so slow blocks cannot stretch the total past the
        // limit. The caller must check the size, since fewer than count may come back.
        if (auto b = rx.recv_for(deadline - now)) blocks.push_back(std::move(*b));
        else if (rx.ended()) break;
    }
    return blocks;
}

std::vector<std::uint8_t> speech(const std::string& sox_format) {
    const std::string dir = pulse_dir();
    const std::string wav = dir + "/speech.wav";
    const std::string raw = dir + "/speech.raw";
    run("espeak-ng -v en -w " + wav + " 'Dictation test. The quick brown fox jumps over the lazy dog.'");
    run("sox " + wav + " -t raw " + sox_format + " " + raw);
    std::ifstream in(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dictova::test_support
