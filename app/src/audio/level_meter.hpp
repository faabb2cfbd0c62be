#pragma once
// A microphone's level while the settings page shows it: one stream of its own, its loudest
// sample since the page last asked kept in an atomic; nothing is recorded.

#include "platform/audio_host.hpp"
#include "voxlet_core/error.hpp"

#include <memory>
#include <string>

namespace dictova::audio {

class LevelMeter {
public:
    // Opens and plays the stream of `host`'s device `id`, or of its default one for an empty id.
    static voxlet_core::Result<LevelMeter> open(platform::AudioHost& host, const std::string& id);

    // The peak since the last call, 0 to 1.
    float take_peak();
    const std::string& device_name() const { return name_; }

    struct Peak;

private:
    LevelMeter(std::shared_ptr<Peak> peak, std::unique_ptr<platform::InputStream> stream, std::string name)
        : peak_(std::move(peak)), stream_(std::move(stream)), name_(std::move(name)) {}
    std::shared_ptr<Peak> peak_;
    std::unique_ptr<platform::InputStream> stream_;
    std::string name_;
};

}  // namespace dictova::audio
