#pragma once
// Input devices that appear or vanish, as the sound server announces them on a connection of the
// watch's own (subscription events), so an open settings page follows a headset being plugged in.

#include "platform/audio_host.hpp"
#include "platform/pulse/connection.hpp"

#include <functional>
#include <memory>

namespace dictova::platform::pulse {

class PulseDeviceWatch final : public DeviceWatch {
public:
    // `changed` runs on the sound server's thread at each input device added or removed.
    static voxlet_core::Result<std::unique_ptr<DeviceWatch>> start(std::function<void()> changed);
    ~PulseDeviceWatch() override;
    PulseDeviceWatch(const PulseDeviceWatch&) = delete;
    PulseDeviceWatch& operator=(const PulseDeviceWatch&) = delete;

private:
    PulseDeviceWatch() = default;
    std::shared_ptr<Connection> conn_;
};

}  // namespace dictova::platform::pulse
