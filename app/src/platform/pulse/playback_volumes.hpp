#pragma once
// Other programs' playback streams (sink inputs) on the PulseAudio server, and their volumes.

#include "platform/playback_volumes.hpp"

namespace dictova::platform::pulse {

class PulsePlaybackVolumes final : public PlaybackVolumes {
public:
    voxlet_core::Result<std::vector<PlaybackStream>> streams() override;
    voxlet_core::Result<void> set_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) override;
    voxlet_core::Result<std::unique_ptr<Watch>> watch_new(std::function<void(std::uint32_t)> appeared) override;
};

}  // namespace dictova::platform::pulse
