#pragma once
// The application's life cycle: one instance per session (a second launch reaches the running
// one), the shell built once in that instance, and the statistics window for every launch that is
// not a login start. `--toggle` and `--cancel` only reach the running instance's actions.

#include "commands/table.hpp"
#include "platform/desktop_methods.hpp"
#include "shell/gtk_shell.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace dictova::shell {

struct Application {
    const std::vector<commands::Command>* commands = nullptr;  // the page command table; outlives the run
    // Once, in the first instance, with the shell built: everything else the program starts.
    std::function<void(GtkShell&)> on_startup;
    // In the running instance, for `dictova --toggle` and `dictova --cancel` from any later launch.
    std::function<void()> on_toggle;
    std::function<void()> on_cancel;
    // `dictova --key-down` / `--key-up`: the desktop's binding saw the dictation key go down or up.
    std::function<void()> on_key_down;
    std::function<void()> on_key_up;
    // What the HUD pill shows on; an unfocused window puts every window on GTK's X11 backend.
    platform::PillSurface pill = platform::PillSurface::UnfocusedWindow;
    // On an orderly exit (quit from the tray), just before the process ends: what must outlive it.
    std::function<void()> on_exit;
    // Once the page windows have been let go (their memory given back).
    std::function<void()> on_pages_released;
};

// `--help` and `--version`, answered on standard output, and `--toggle` / `--cancel`, sent to the
// running instance, before anything starts: the exit status, or nothing when none was asked for.
// `on_lonely_cancel` runs when `--cancel` finds no running instance (a killed one's key may still
// be bound to it).
std::optional<int> answer_info_options(int argc, char** argv, const std::function<void()>& on_lonely_cancel = {});

// Runs the application; returns the process's exit status.
int run_application(int argc, char** argv, Application options);

// Logs why start-up cannot go on and ends the process.
[[noreturn]] void startup_failed(const voxlet_core::Error& e);

}  // namespace dictova::shell
