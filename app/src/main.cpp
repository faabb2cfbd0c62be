// dictova: the desktop application.

#include "commands/command.hpp"
#include "inject/inject.hpp"
#include "platform/linux/application.hpp"

namespace {

// Hooks for the parts that are wired in as they land; each does nothing until then.

// dictova::session::Orchestrator::spawn with the shell, the HUD and this handle of the last result.
void start_orchestrator(const dictova::inject::LastResult&) {}

// dictova::update::spawn_check.
void spawn_update_check(dictova::platform::Shell&) {}

// dictova::update::install_pending.
void install_pending_update(dictova::platform::Shell&) {}

// Creates the last-result holder and starts the dictation core with the HUD; answers the tray's
// copy-last-result action, which holds the other handle of the holder.
std::function<void()> start_dictation_core(dictova::platform::Shell&, const dictova::hud::Hud&) {
    dictova::inject::LastResult last_result;
    start_orchestrator(last_result);
    return [last_result] { dictova::inject::copy_last_result(last_result); };
}

}  // namespace

int main(int argc, char** argv) {
    dictova::gtk::Startup startup;
    startup.commands = &dictova::commands::table();
    startup.start_dictation = start_dictation_core;
    startup.spawn_update_check = spawn_update_check;
    startup.install_update = install_pending_update;
    return dictova::gtk::run_application(argc, argv, std::move(startup));
}
