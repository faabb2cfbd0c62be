#pragma once
// Key bindings through sway's IPC socket (SWAYSOCK): run-time `bindsym` commands, gone when sway
// restarts or reloads its configuration.

#include "platform/shortcuts.hpp"

#include <string>

namespace dictova::platform::wayland {

// The sway command that binds or unbinds `shortcut`. Names and the path are refused unless they
// are plain (letters, digits and / . _ + -): sway and the shell that runs the command would each
// read anything else as syntax.
voxlet_core::Result<std::string> sway_command(const Shortcut& shortcut, bool bind);

class SwayShortcuts final : public DesktopShortcuts {
public:
    bool available() override;
    std::string_view name() const override { return "sway IPC"; }
    voxlet_core::Result<void> bind(const Shortcut& shortcut) override;
    voxlet_core::Result<void> unbind(const Shortcut& shortcut) override;
};

}  // namespace dictova::platform::wayland
