#pragma once
// Records the default input device while a dictation runs: every device buffer becomes 16 kHz
// PCM on the spot, appended to the whole recording and cut into 100 ms blocks that are offered,
// never waited for, to the block channel. Stopping flushes the last partial block, closes the
// channel from this side and returns the whole recording.
//
// The device's stream can be prepared ahead of the dictation, paused: then starting to record
// costs only the resuming of the stream, and nothing is recorded before that.

#include "audio/pcm.hpp"
#include "platform/audio_host.hpp"
#include "voxlet_core/error.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace dictova::audio {

class Capture {
public:
    // Opens the default input device's stream, paused.
    static voxlet_core::Result<Capture> prepare(platform::AudioHost& host);
    // prepare, then record.
    static voxlet_core::Result<Capture> start(platform::AudioHost& host, PcmSender pcm_tx);

    // Starts the recording into `pcm_tx`; once per capture. On failure the sender is let go.
    voxlet_core::Result<void> record(PcmSender pcm_tx);

    // False once a prepared stream can no longer record what a new dictation should hear.
    bool usable() const;

    // No later than this the recording's first sample was captured: each buffer's arrival less the
    // audio that came up to its end, at the earliest. None before any audio came.
    std::optional<std::chrono::steady_clock::time_point> first_sample_at() const;

    // Stops the device, queues the last partial block and returns every PCM byte recorded.
    static Pcm stop(Capture capture);

    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&&) noexcept = default;
    // Without stop: the stream stops and the channel closes, but the tail block and the recording
    // are lost.
    ~Capture() = default;

    struct Recorder;

private:
    Capture(std::shared_ptr<Recorder> recorder, std::unique_ptr<platform::InputStream> stream);

    // Shared with the data callback, which alone touches it while the stream runs.
    std::shared_ptr<Recorder> recorder;
    // Last, so that it is destroyed first: no callback runs once the rest goes.
    std::unique_ptr<platform::InputStream> stream;
};

}  // namespace dictova::audio
