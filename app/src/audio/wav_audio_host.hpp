#pragma once
// A WAV file standing in for the default microphone. Fed through the real capture path, its
// samples are converted, resampled and cut into blocks exactly as live audio is: the command-line
// transcriber uses it, and so do tests that need a microphone without a sound server.

#include "audio/wav.hpp"
#include "platform/audio_host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace dictova::audio {

class WavAudioHost : public platform::AudioHost {
public:
    struct Options {
        std::string device_name = "WAV";
        // How much of the file one data callback carries.
        std::chrono::milliseconds callback_period{10};
        // Wall-clock time between two callbacks; zero plays the file as fast as it is read.
        std::chrono::steady_clock::duration pace{};
    };

    WavAudioHost(Wav wav, Options options);
    explicit WavAudioHost(Wav wav) : WavAudioHost(std::move(wav), Options{}) {}

    // The format the device announces: 24-bit samples travel as 32-bit integers.
    platform::InputConfig input_config() const;

    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> default_input_device() override;

    // Waits until `count` streams have delivered the whole file (each stream plays it once, from
    // the start). False when `limit` passed first.
    bool wait_played(std::size_t count, std::chrono::steady_clock::duration limit);

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace dictova::audio
