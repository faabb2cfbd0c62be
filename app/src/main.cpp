// dictova: the desktop application.

#include "platform/linux/application.hpp"

#include <vector>

namespace {

// Start-up hooks for the parts that are wired in as they land.

// The page command table (dictova::commands::table()).
const std::vector<dictova::commands::Command>& page_commands() {
    static const std::vector<dictova::commands::Command> none;
    return none;
}

// Creates dictova::inject::LastResult and starts dictova::session::Orchestrator with the HUD;
// answers the tray's copy-last-result action.
std::function<void()> start_dictation_core(dictova::platform::Shell&, const dictova::hud::Hud&) { return {}; }

// dictova::update::spawn_check.
void spawn_update_check(dictova::platform::Shell&) {}

// dictova::update::install_pending.
void install_pending_update(dictova::platform::Shell&) {}

}  // namespace

int main(int argc, char** argv) {
    dictova::gtk::Startup startup;
    startup.commands = &page_commands();
    startup.start_dictation = start_dictation_core;
    startup.spawn_update_check = spawn_update_check;
    startup.install_update = install_pending_update;
    return dictova::gtk::run_application(argc, argv, std::move(startup));
}
