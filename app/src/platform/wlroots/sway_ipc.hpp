#pragma once
// Key bindings through sway's IPC socket (SWAYSOCK): run-time `bindsym` commands, gone when sway
// restarts or reloads its configuration.

#include "platform/shortcuts.hpp"

#include <string>

namespace dictova::platform::wlroots {

// The sway command that binds or unbinds `shortcut`. Names and the path are refused unless they
// are plain (letters, digits and / . _ + -): sway and the shell that runs the command would each
// read anything else as syntax.
voxlet_core::Result<std::string> sway_command(const Shortcut& shortcut, bool bind);

// The sway commands that run `command` in the default binding mode while the user is in `mode`:
// run-time bindings go to the mode active at the time, and Dictova's live in the default mode
// only, so that a mode of the user's (resize, with Esc as its way out) is never touched.
std::string in_default_mode(const std::string& command, std::string_view mode);

// Whether sway's configuration binds `key` on its own (no modifier, no other flags) in the default
// mode: then it is the user's, and Dictova does not take it over.
bool configuration_binds(std::string_view config, std::string_view key);

class SwayShortcuts final : public DesktopShortcuts {
public:
    bool available() override;
    std::string_view name() const override { return "sway IPC"; }
    bool reports_release() const override { return true; }
    voxlet_core::Result<void> bind(const Shortcut& shortcut) override;
    voxlet_core::Result<void> unbind(const Shortcut& shortcut) override;
};

}  // namespace dictova::platform::wlroots
