#pragma once
// Records the default input device while a dictation runs: every device buffer becomes 16 kHz
// PCM on the spot, appended to the whole recording and cut into 100 ms blocks that are offered,
// never waited for, to the block channel. Stopping flushes the last partial block, closes the
// channel from this side and returns the whole recording.

#include "audio/chunker.hpp"
#include "audio/pcm.hpp"
#include "platform/audio_host.hpp"
#include "voxlet_core/error.hpp"

#include <memory>
#include <mutex>

namespace dictova::audio {

template <typename T>
struct Locked {
    std::mutex mu;
    T value;
};

class Capture {
public:
    static voxlet_core::Result<Capture> start(platform::AudioHost& host, PcmSender pcm_tx);

    // Stops the device, queues the last partial block and returns every PCM byte recorded.
    static Pcm stop(Capture capture);

    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&&) noexcept = default;
    // Without stop: the stream stops and the channel closes, but the tail block and the recording
    // are lost.
    ~Capture() = default;

private:
    Capture(std::shared_ptr<Locked<Pcm>> recording, std::shared_ptr<Locked<Chunker>> chunker, PcmSender pcm_tx,
            std::unique_ptr<platform::InputStream> stream);

    std::shared_ptr<Locked<Pcm>> recording;
    std::shared_ptr<Locked<Chunker>> chunker;
    PcmSender pcm_tx;
    // Last, so that it is destroyed first: no callback runs once the rest goes.
    std::unique_ptr<platform::InputStream> stream;
};

}  // namespace dictova::audio
