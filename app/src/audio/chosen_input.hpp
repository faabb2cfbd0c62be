#pragma once
// The microphone the user chose, by its stable name, standing in for "the default input device":
// a dictation records from it when it is present, else from the default one, and says so once
// until the chosen one is back.

#include "platform/audio_host.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dictova::audio {

inline constexpr std::string_view kChosenMicrophoneMissing = "所选麦克风不在,已用默认麦克风";

class ChosenInput final : public platform::AudioHost {
public:
    // `wanted`: the chosen device's id, empty for the system default; asked at each opening.
    // `notice`: told kChosenMicrophoneMissing when a recording starts on the default device
    // instead, once until the chosen device is used again.
    ChosenInput(platform::AudioHost& host, std::function<std::string()> wanted,
                std::function<void(std::string_view)> notice = {});

    // The chosen device when present, else the default. A stream opened on either stops being
    // current once the choice changes, and one opened on the default while the chosen device was
    // missing stops being current when it returns, so the next dictation reopens on the right one.
    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> default_input_device() override;
    voxlet_core::Result<std::vector<platform::InputDeviceInfo>> input_devices() override {
        return host_.input_devices();
    }
    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> input_device(std::string_view id) override {
        return host_.input_device(id);
    }

    struct State;

private:
    platform::AudioHost& host_;
    std::function<std::string()> wanted_;
    std::shared_ptr<State> state_;
};

}  // namespace dictova::audio
