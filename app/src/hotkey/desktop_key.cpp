/*
 * Has the desktop bind the dictation key and keeps the user's wish for that in the settings.
 * `restore` brings the binding in line with the stored wish, `set_wanted` changes both, and
 * `release` removes the binding but leaves the wish. `mu_` guards the calls that bind and unbind,
 * and `bound_` records whether this object's binding is in place.
 */
#include "hotkey/desktop_key.hpp"

#include "voxlet_core/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace dictova::hotkey {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

std::string dictation_key_name() {
    const char* key = std::getenv("DICTOVA_HOTKEY");
    // An empty variable counts as unset.
    return key && *key ? key : "Control_R";
}

std::string bindable_key(std::string key, bool lone_modifier_ok) {
    static constexpr std::string_view kModifiers[] = {
        "Control_L", "Control_R", "Shift_L", "Shift_R", "Alt_L",     "Alt_R",    "Super_L",          "Super_R",
        "Meta_L",    "Meta_R",    "Hyper_L", "Hyper_R", "Caps_Lock", "Num_Lock", "ISO_Level3_Shift", "Mode_switch"};
    // On a desktop that cannot bind a modifier by itself, "Control_R" becomes "F9", while "F8"
    // stays as it is.
    if (lone_modifier_ok || std::find(std::begin(kModifiers), std::end(kModifiers), key) == std::end(kModifiers)) {
        return key;
    }
    return "F9";
}

DesktopKey::DesktopKey(platform::DesktopShortcuts& shortcuts, const config::Settings& settings, std::string program,
                       std::string key)
    : shortcuts_(shortcuts),
      settings_(settings),
      program_(std::move(program)),
      key_(bindable_key(std::move(key), shortcuts.binds_lone_modifier())) {}

platform::Shortcut DesktopKey::shortcut() const {
    // A desktop that reports releases gets separate down and up actions, so holding the key can
    // work; otherwise a single toggle has to do.
    if (shortcuts_.reports_release()) {
        return {.key = key_,
                .program = program_,
                .option = "--key-down",
                .here = down_,
                .release_option = "--key-up",
                .here_release = up_};
    }
    // On release: a lone modifier still works as a modifier for chords made with it.
    return {.key = key_, .program = program_, .option = "--toggle", .on_release = true, .here = tap_};
}

// The caller holds `mu_`. `bound_` changes only after the desktop has agreed, so after a failed
// unbinding it still says bound and `release` can try again.
Result<void> DesktopKey::apply(bool bind) {
    auto done = bind ? shortcuts_.bind(shortcut()) : shortcuts_.unbind(shortcut());
    if (!done) return done;
    bound_->store(bind);
    const auto bound = shortcuts_.reports_release() ? "已由桌面绑定,按下和松开时运行 dictova --key-down / --key-up"
                                                    : "已由桌面绑定,按下时运行 dictova --toggle";
    log::out("[hotkey] 听写键 {} {}({})", key_, bind ? bound : "的桌面绑定已解除", shortcuts_.name());
    return done;
}

void DesktopKey::restore() {
    auto raw = settings_.read_raw();
    const bool wanted = raw && raw->desktop_key_binding.value_or(false);
    std::lock_guard lock(mu_);
    if (!wanted) {
        // Where bindings are saved settings (GNOME), a run that was killed left its binding behind,
        // and the key stays taken from every window.
        if (!shortcuts_.binds_for_a_moment() && shortcuts_.available()) {
            // Calls `unbind` directly, not `apply`: this removes an earlier run's binding, so
            // `bound_` has nothing to record.
            if (auto done = shortcuts_.unbind(shortcut()); !done) {
                log::err("[hotkey] 删除上次留下的听写键 {} 绑定失败:{:#}", key_, done.error());
            }
        }
        return;
    }
    if (!shortcuts_.available()) {
        log::err("[hotkey] 设置里要求由桌面绑定听写键,但这个桌面不接受程序绑定按键");
        return;
    }
    // A failure is only logged; the stored wish stays, so a later `restore` tries again.
    if (auto done = apply(true); !done) log::err("[hotkey] 绑定听写键 {} 失败:{:#}", key_, done.error());
}

Result<DesktopKeyStatus> DesktopKey::set_wanted(bool wanted) {
    {
        // The block ends the lock before `status` is called, because that takes `mu_` itself.
        std::lock_guard lock(mu_);
        // Only binding needs a willing desktop; the wish can still be turned off without one.
        if (wanted && !shortcuts_.available()) return Error("这个桌面不接受程序绑定按键,请在桌面的快捷键设置里绑定");
        // When the binding is already as wanted the desktop is not asked again, but the wish is
        // still saved below.
        if (wanted != bound_->load()) {
            if (auto done = apply(wanted); !done) {
                return Error::format("{}听写键失败:{}", wanted ? "绑定" : "解除绑定", done.error().message());
            }
        }
    }
    // Saved after the desktop has accepted the change, so a failed binding leaves the stored wish
    // as it was.
    auto saved = settings_.update([wanted](config::RawConfig& c) { c.desktop_key_binding = wanted; });
    if (!saved) return Error::format("保存设置失败:{}", saved.error().message());
    return status();
}

void DesktopKey::release() {
    std::lock_guard lock(mu_);
    // Nothing to undo unless this object's binding is in place.
    if (!bound_->load()) return;
    if (auto done = apply(false); !done) log::err("[hotkey] 解除听写键 {} 的绑定失败:{:#}", key_, done.error());
}

DesktopKeyStatus DesktopKey::status() const {
    std::lock_guard lock(mu_);
    // The stored wish and the actual binding are reported separately because they can differ, for
    // instance after `restore` failed to bind.
    auto raw = settings_.read_raw();
    return {.available = shortcuts_.available(),
            .facility = std::string(shortcuts_.name()),
            .key = key_,
            .wanted = raw && raw->desktop_key_binding.value_or(false),
            .bound = bound_->load(),
            .hold = shortcuts_.reports_release()};
}

}  // namespace dictova::hotkey
