#pragma once
// The settings page's preferences beyond the keys: how the dictation key behaves.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "voxlet_core/error.hpp"

#include <cstdint>
#include <string>

namespace dictova::commands {

struct Preferences {
    std::uint32_t hold_threshold_ms = config::kDefaultHoldThresholdMs;
    std::string microphone;  // the device's stable name; empty: the system default
    bool duck_other_audio = false;
};

Preferences get_preferences(const config::Settings& settings);
// Refuses a threshold outside the accepted range; saves nothing then.
voxlet_core::Result<Preferences> set_preferences(const config::Settings& settings, const Preferences& wanted);

// {"hold_threshold_ms", "hold_threshold_min", "hold_threshold_max", "microphone", "duck_other_audio"}
Json to_json(const Preferences& p);

// The picker's list: "系统默认" (id "") first, then the input devices present now; the chosen one
// stays listed (marked absent) while it is unplugged, so the choice is not lost from view.
// {"devices": [{"id", "name", "present"}], "chosen": id}
Json microphones_json(platform::AudioHost* audio, const std::string& chosen);

}  // namespace dictova::commands
