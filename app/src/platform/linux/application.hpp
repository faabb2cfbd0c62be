#pragma once
// Start-up and the run loop: one instance per session (a second launch reaches the running one),
// then HUD, last result, dictation core, tray, update check and the statistics window, in that order.

#include "commands/command.hpp"
#include "hud/hud.hpp"
#include "platform/shell.hpp"

#include <functional>
#include <vector>

namespace dictova::gtk {

struct Startup {
    const std::vector<commands::Command>* commands = nullptr;  // the page command table
    // Creates the last-result holder and starts the dictation core with the HUD; answers what the
    // tray's "copy last result" item does.
    std::function<std::function<void()>(platform::Shell&, const hud::Hud&)> start_dictation;
    std::function<void(platform::Shell&)> spawn_update_check;
    std::function<void(platform::Shell&)> install_update;
};

// Runs the application; returns the process's exit status.
int run_application(int argc, char** argv, Startup startup);

}  // namespace dictova::gtk
