#pragma once
// The audio system on Linux: the PulseAudio client library (PipeWire desktops serve the same API).

#include "platform/audio_host.hpp"

namespace dictova::platform::pulse {

class PulseAudioHost final : public AudioHost {
public:
    // Connects anew for each question, so a restarted sound server is found again.
    voxlet_core::Result<std::unique_ptr<InputDevice>> default_input_device() override;
    voxlet_core::Result<std::vector<InputDeviceInfo>> input_devices() override;
    voxlet_core::Result<std::unique_ptr<InputDevice>> input_device(std::string_view id) override;
    voxlet_core::Result<std::unique_ptr<DeviceWatch>> watch_input_devices(std::function<void()> changed) override;
};

}  // namespace dictova::platform::pulse
