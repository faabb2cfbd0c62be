#pragma once
// The application's life cycle: one instance per session (a second launch reaches the running
// one), the shell built once in that instance, and the statistics window for every launch that is
// not a login start.

#include "commands/table.hpp"
#include "shell/gtk_shell.hpp"

#include <functional>
#include <vector>

namespace dictova::shell {

struct Application {
    const std::vector<commands::Command>* commands = nullptr;  // the page command table; outlives the run
    // Once, in the first instance, with the shell built: everything else the program starts.
    std::function<void(GtkShell&)> on_startup;
    // On an orderly exit (quit from the tray), just before the process ends: what must outlive it.
    std::function<void()> on_exit;
};

// Runs the application; returns the process's exit status.
int run_application(int argc, char** argv, Application app);

// Logs why start-up cannot go on and ends the process.
[[noreturn]] void startup_failed(const voxlet_core::Error& e);

}  // namespace dictova::shell
