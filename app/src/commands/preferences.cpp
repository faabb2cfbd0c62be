/*
 * Reads and writes the dictation preferences in the stored configuration and builds the JSON the
 * settings page shows for them. Reading fills gaps with defaults, writing checks the threshold
 * before it touches the store, and the microphone list merges the devices present now with the
 * saved choice. An empty microphone name means the system default throughout: it is stored as an
 * absent value and read back as an empty string.
 */
#include "commands/preferences.hpp"

#include "voxlet_core/log.hpp"

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;

Preferences get_preferences(const config::Settings& settings) {
    // A configuration that cannot be read counts as an empty one, so the page gets defaults here
    // and not an error.
    const auto raw = settings.read_raw().value_or(config::RawConfig{});
    return {static_cast<std::uint32_t>(config::hold_threshold(raw).count()), raw.microphone.value_or(std::string()),
            raw.duck_other_audio.value_or(false)};
}

Result<Preferences> set_preferences(const config::Settings& settings, const Preferences& wanted) {
    voxlet_core::log::out("[commands] set_preferences 被调用(长按阈值 {} ms,麦克风 {})", wanted.hold_threshold_ms,
                          wanted.microphone.empty() ? "系统默认" : wanted.microphone);
    if (wanted.hold_threshold_ms < config::kMinHoldThresholdMs || wanted.hold_threshold_ms > config::kMaxHoldThresholdMs)
        return Error::format("长按阈值应在 {} 到 {} 毫秒之间", config::kMinHoldThresholdMs, config::kMaxHoldThresholdMs);
    auto saved = settings.update([&](config::RawConfig& raw) {
        raw.hold_threshold_ms = wanted.hold_threshold_ms;
        if (wanted.microphone.empty()) raw.microphone.reset();
        else raw.microphone = wanted.microphone;
        raw.duck_other_audio = wanted.duck_other_audio;
    });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
    return wanted;
}

Json to_json(const Preferences& p) {
    return Json{{"hold_threshold_ms", p.hold_threshold_ms},
                {"hold_threshold_min", config::kMinHoldThresholdMs},
                {"hold_threshold_max", config::kMaxHoldThresholdMs},
                {"microphone", p.microphone},
                {"duck_other_audio", p.duck_other_audio}};
}

Json microphones_json(platform::AudioHost* audio, const std::string& chosen) {
    Json devices = Json::array({Json{{"id", ""}, {"name", "系统默认"}, {"present", true}}});
    // An empty choice is already covered by the first row. With "usb-a" chosen and only "usb-b"
    // present this stays false, so a last row for "usb-a" is added with present false.
    bool chosen_listed = chosen.empty();
    if (audio) {
        auto present = audio->input_devices();
        // A failed listing is only logged; the loop then runs over an empty list and the default
        // row and the saved choice are still answered.
        if (!present) voxlet_core::log::err("[commands] 列出麦克风失败:{:#}", present.error());
        for (const auto& d : present.value_or(std::vector<platform::InputDeviceInfo>{})) {
            devices.push_back({{"id", d.id}, {"name", d.description}, {"present", true}});
            chosen_listed = chosen_listed || d.id == chosen;
        }
    }
    if (!chosen_listed) devices.push_back({{"id", chosen}, {"name", chosen}, {"present", false}});
    return Json{{"devices", std::move(devices)}, {"chosen", chosen}};
}

}  // namespace dictova::commands
