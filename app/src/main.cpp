// dictova: the desktop application.

#include "commands/command.hpp"
#include "inject/inject.hpp"
#include "platform/linux/application.hpp"
#include "session/session.hpp"
#include "shell/manifest.hpp"
#include "update/update.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

// The dictation core on the real desktop: config store, hotkey tap, audio system, clipboard paste.
void start_orchestrator(const dictova::hud::Hud& hud, const dictova::inject::LastResult& last_result) {
    dictova::session::Orchestrator::spawn(dictova::session::Platform::desktop(), hud, last_result);
}

std::vector<std::string> g_launch_args;

// One updater per process: the check fills its pending update, the menu item takes it.
std::shared_ptr<dictova::update::Host> update_host(dictova::platform::Shell& shell) {
    static std::shared_ptr<dictova::update::Host> host = [&shell] {
        auto h = std::make_shared<dictova::update::Host>();
        h->runtime = shell.runtime();
        h->endpoint = dictova::manifest::update_endpoint();
        h->public_key = std::string(dictova::manifest::update_public_key());
        h->current_version = DICTOVA_VERSION;
        h->run_on_main = [&shell](std::function<void()> job) { return shell.run_on_main(std::move(job)).has_value(); };
        h->rebuild_tray_menu = [&shell](const std::string& v) { return shell.rebuild_tray_menu(v); };
        h->restart = [] { dictova::update::restart_process(g_launch_args); };
        return h;
    }();
    return host;
}

void spawn_update_check(dictova::platform::Shell& shell) { dictova::update::spawn_check(update_host(shell)); }

void install_pending_update(dictova::platform::Shell& shell) { dictova::update::install_pending(update_host(shell)); }

// Creates the last-result holder and starts the dictation core with the HUD; answers the tray's
// copy-last-result action, which holds the other handle of the holder.
std::function<void()> start_dictation_core(dictova::platform::Shell&, const dictova::hud::Hud& hud) {
    dictova::inject::LastResult last_result;
    start_orchestrator(hud, last_result);
    return [last_result] { dictova::inject::copy_last_result(last_result); };
}

}  // namespace

int main(int argc, char** argv) {
    g_launch_args.assign(argv, argv + argc);
    dictova::gtk::Startup startup;
    startup.commands = &dictova::commands::table();
    startup.start_dictation = start_dictation_core;
    startup.spawn_update_check = spawn_update_check;
    startup.install_update = install_pending_update;
    return dictova::gtk::run_application(argc, argv, std::move(startup));
}
