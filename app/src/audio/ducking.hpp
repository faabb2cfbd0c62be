#pragma once
// Other programs' audio lowered while a dictation records and put back after. The volumes before
// are kept on disk while lowered, so that the next start puts them back after a crash.

#include "platform/audio_host.hpp"
#include "platform/playback_volumes.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace dictova::audio {

// Lowered streams play at this share of their volume.
inline constexpr double kDuckedShare = 0.25;

class Ducker {
public:
    Ducker(platform::PlaybackVolumes& volumes, std::filesystem::path saved_file);
    ~Ducker();

    // Lowers every other playback stream (volumes saved first), and each one that starts until restore.
    void duck();
    // Puts back each lowered stream whose volume is still the lowered one (one the user changed
    // meanwhile is left alone), then forgets the saved volumes.
    void restore();

    // At start: puts back what a previous run lowered and never restored.
    static void restore_saved(platform::PlaybackVolumes& volumes, const std::filesystem::path& saved_file);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The microphone host whose recordings lower other audio while `wanted()` says so: a stream's
// play lowers, its end puts back.
class DuckingInput final : public platform::AudioHost {
public:
    DuckingInput(platform::AudioHost& host, Ducker& ducker, std::function<bool()> wanted)
        : host_(host), ducker_(ducker), wanted_(std::move(wanted)) {}
    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> default_input_device() override;
    voxlet_core::Result<std::vector<platform::InputDeviceInfo>> input_devices() override {
        return host_.input_devices();
    }
    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> input_device(std::string_view id) override {
        return host_.input_device(id);
    }

private:
    platform::AudioHost& host_;
    Ducker& ducker_;
    std::function<bool()> wanted_;
};

}  // namespace dictova::audio
