#pragma once
// The keyboard watch that reads the keyboards' input devices directly (/dev/input/event*), for
// users who want a lone modifier as the dictation key where the desktop binds none and who are in
// the group that may read input devices. It is an opt-in: that group lets any program of the user
// read every key typed. Esc cannot be kept from applications this way, and no device is grabbed.

#include "platform/evdev/devices.hpp"
#include "platform/evdev/key_events.hpp"
#include "platform/hotkey_source.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dictova::platform::evdev {

inline constexpr const char* kDeviceFolder = "/dev/input";

// Whether the value of DICTOVA_INPUT_DEVICES asks for this watch.
bool opted_in(const char* value);

// The dictation key's name and code for DICTOVA_HOTKEY's value; an unusable name falls back to the
// right Ctrl key, and `fallback_reason` (when given) says why.
struct DictationKey {
    std::string name;
    unsigned code = 0;
};
DictationKey resolve_dictation_key(const std::string& wanted, std::string* fallback_reason = nullptr);

// The watch over keyboards already open. Keyboards that appear in `folder` later are opened too
// (empty: none are looked for); with `open` given, it stands in for open_keyboard.
struct WatchSetup {
    std::vector<Keyboard> keyboards;
    DictationKey key;
    std::filesystem::path folder;
    std::function<std::optional<Keyboard>(const std::filesystem::path&, unsigned code)> open{};
};
std::unique_ptr<HotkeySource> watch_keyboards(WatchSetup setup, const HotkeySourceOptions& options);

class InputDeviceHotkeySourceFactory final : public HotkeySourceFactory {
public:
    explicit InputDeviceHotkeySourceFactory(std::filesystem::path folder = kDeviceFolder)
        : folder_(std::move(folder)) {}
    std::string_view name() const override { return "输入设备键盘监听"; }
    std::string_view remedy() const override { return "请确认键盘已接好,且当前用户在 input 组里"; }
    // Fails when no keyboard can be opened; the message says why and what to do.
    voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions& options) override;
    bool usable() override;

private:
    std::filesystem::path folder_;
};

// The input devices' watch where the user asked for it and a keyboard can be opened, else the
// other watch (said once in the log). Only one of them runs at a time.
class OptInHotkeySourceFactory final : public HotkeySourceFactory {
public:
    OptInHotkeySourceFactory(bool wanted, HotkeySourceFactory& devices, HotkeySourceFactory& fallback)
        : wanted_(wanted), devices_(devices), fallback_(fallback) {}
    // The watch that runs whenever the devices' cannot.
    std::string_view name() const override { return fallback_.name(); }
    std::string_view remedy() const override { return fallback_.remedy(); }
    voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions& options) override;
    bool usable() override;

private:
    bool wanted_;
    HotkeySourceFactory& devices_;
    HotkeySourceFactory& fallback_;
    bool told_ = false;
};

// What `dictova-cli doctor` says about the watch.
InputDeviceSurvey survey(bool wanted, const std::filesystem::path& folder = kDeviceFolder);

}  // namespace dictova::platform::evdev
