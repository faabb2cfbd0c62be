// dictova: the desktop application. The one place where its pieces are chosen and put together.

#include "commands/history.hpp"
#include "audio/chosen_input.hpp"
#include "audio/ducking.hpp"
#include "commands/table.hpp"
#include "commands/takes.hpp"
#include "config/config.hpp"
#include "hotkey/desktop_key.hpp"
#include "hotkey/hotkey.hpp"
#include "hud/hud.hpp"
#include "inject/inject.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/linux/desktop.hpp"
#include "session/session.hpp"
#include "shell/application.hpp"
#include "shell/page_host.hpp"
#include "shell/save_dialog.hpp"
#include "stats/history_index.hpp"
#include "takes/take_store.hpp"
#include "ui/app_manifest.hpp"
#include "ui/session_user.hpp"
#include "update/installer.hpp"
#include "update/update.hpp"
#include "voxlet_core/log.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace dictova;
namespace log = voxlet_core::log;

using platform::linux_desktop::Desktop;

// The updater's view of the application: the shell's GUI thread and tray, and a restart of the
// installed program with the same command line.
class UpdateApp final : public update::App {
public:
    UpdateApp(shell::GtkShell& shell, std::vector<std::string> launch_args, std::function<void()> before_restart)
        : shell_(shell), launch_args_(std::move(launch_args)), before_restart_(std::move(before_restart)) {}
    bool run_on_main(std::function<void()> job) override { return shell_.run_on_main(std::move(job)).has_value(); }
    voxlet_core::Result<void> rebuild_tray_menu(const std::string& version, platform::UpdateRoute route) override {
        return shell_.rebuild_tray_menu(version, route);
    }
    void restart(const std::filesystem::path& program) override {
        before_restart_();
        update::restart_process(program, launch_args_);
    }

private:
    shell::GtkShell& shell_;
    std::vector<std::string> launch_args_;
    std::function<void()> before_restart_;
};

// The logic over those facilities.
struct Program {
    explicit Program(Desktop& d)
        : save_dialog(platform::linux_desktop::save_dialog(gtk_save_dialog)),
          settings(d.credentials()),
          take_store(open_take_store()),
          microphone(
              d.audio(), [] { return config::chosen_microphone(); },
              [this](std::string_view message) {
                  if (auto h = hud.load()) h->notice(message);
              }),
          ducker(d.playback(), ducked_volumes_file()),
          recording_input(microphone, ducker, [] { return config::duck_other_audio(); }),
          desktop_key(d.shortcuts(), settings, platform::linux_desktop::running_executable().string()),
          context{.settings = settings,
                  .autostart = d.autostart(),
                  .opener = d.opener(),
                  .takes = take_store ? &*take_store : nullptr,
                  .clipboard = &d.clipboard(),
                  .flash =
                      [this](std::string_view message) {
                          if (auto h = hud.load()) h->flash(message);
                      },
                  .desktop = &d.methods(),
                  .desktop_key = &desktop_key,
                  .save_dialog = save_dialog.get(),
                  .audio = &d.audio(),
                  .notify =
                      [this](std::string_view event) {
                          if (auto* s = shell.load()) (void)s->emit(event, nlohmann::json::object());
                      }},
          commands(commands::make_table(context)),
          injector(d.clipboard(), d.keys()),
          tap(d.hotkeys(), desktop_key.bound_flag(), [] { return config::hold_threshold(); }),
          taps(tap, [] { return config::hold_threshold(); }),
          escape(taps, d.shortcuts(), platform::linux_desktop::running_executable().string()),
          dictation{.config = settings,
                    .keys = escape,
                    .audio = recording_input,
                    .paste = injector,
                    .takes = take_store ? &*take_store : nullptr} {}

    // What must not outlive the process, on every way out of it (a quit, an update's restart): the
    // clipboard handed over, other programs' volumes put back, and the desktop's key bindings let go.
    void let_go() {
        ducker.restore();
        injector.hand_over_on_exit();
        desktop_key.release();
        escape.release();
    }

    // Where the volumes before lowering are kept while lowered (the data folder, else nowhere useful).
    static std::filesystem::path ducked_volumes_file() {
        const auto dir = config::app_data_dir();
        return dir ? *dir / "ducked-volumes.json" : std::filesystem::path();
    }

    static std::optional<takes::TakeStore> open_take_store() {
        auto folder = takes::TakeStore::default_folder();
        if (!folder) return std::nullopt;
        return takes::TakeStore(std::move(*folder));
    }

    // Exports go where the user says: the portal's dialog, else GTK's own.
    shell::GtkSaveDialog gtk_save_dialog;
    std::unique_ptr<platform::SaveDialog> save_dialog;
    config::Settings settings;
    std::optional<takes::TakeStore> take_store;
    // The microphone a dictation records from: the user's choice when present.
    audio::ChosenInput microphone;
    // Other programs' audio lowered while recording, when the user asked for it.
    audio::Ducker ducker;
    audio::DuckingInput recording_input;
    hotkey::DesktopKey desktop_key;
    // Set once the shell has made the HUD; commands may run on any thread.
    std::atomic<std::shared_ptr<hud::Hud>> hud;
    // Set once the shell exists; the device list's events go through it.
    std::atomic<platform::Shell*> shell{nullptr};
    commands::Context context;
    std::vector<commands::Command> commands;
    inject::Injector injector;
    hotkey::Tap tap;
    hotkey::RemoteTaps taps;
    hotkey::EscapeBinding escape;
    session::Deps dictation;
    inject::LastResult last_result;
    std::shared_ptr<update::Host> updater = std::make_shared<update::Host>();
    std::unique_ptr<UpdateApp> update_app;
};

// Start-up, in order: HUD, dictation core, tray, update check. The statistics window follows
// from the command line.
void start(shell::GtkShell& shell, Desktop& desktop, Program& program, std::vector<std::string> launch_args,
           std::filesystem::path installed_at) {
    const auto& methods = desktop.methods();
    log::out("[platform] {} 会话:剪贴板 {},粘贴键 {},浮窗 {}", methods.session, methods.clipboard.name,
             methods.paste.name, methods.pill);
    for (const auto& gap : methods.gaps) log::err("[platform] {}", gap);
    // Volumes a killed run lowered and never put back.
    audio::Ducker::restore_saved(desktop.playback(), Program::ducked_volumes_file());
    if (methods.open_keys_at_start) {
        if (auto ready = desktop.keys().open(); !ready) log::err("[inject] {:#}", ready.error());
    }
    auto hud = shell.create_hud();
    if (!hud) shell::startup_failed(hud.error());
    program.hud.store(std::make_shared<hud::Hud>(*hud));
    program.shell.store(&shell);
    if (program.take_store) {
        // The tray counts failed takes; whoever changes them (a dictation, a page, the tray) says so.
        program.take_store->on_change([&shell, store = &*program.take_store] {
            const auto count = store->list().size();
            (void)shell.run_on_main([&shell, count] { (void)shell.set_failed_takes(count); });
        });
        // Takes a crash cut short become failed takes before anything new is recorded.
        program.take_store->recover();
        (void)shell.set_failed_takes(program.take_store->list().size());
    }
    session::Orchestrator::spawn(program.dictation, *hud, program.last_result);
    program.desktop_key.on_press(
        [&taps = program.taps, from = std::string(desktop.shortcuts().name())] { (void)taps.toggle(from); },
        [&taps = program.taps, from = std::string(desktop.shortcuts().name()),
         repeats = desktop.shortcuts().repeats_press()] { (void)taps.key_down(from, repeats); },
        [&taps = program.taps, from = std::string(desktop.shortcuts().name())] { (void)taps.key_up(from); });
    program.desktop_key.restore();

    auto& updater = *program.updater;
    updater.runtime = shell.runtime();
    if (auto endpoint = ui::update_endpoint()) updater.endpoint = std::move(*endpoint);
    else voxlet_core::log::err("[update] 不检查更新:{:#}", endpoint.error());
    updater.public_key = std::string(ui::update_public_key());
    updater.current_version = DICTOVA_VERSION;
    updater.install_path = std::move(installed_at);
    program.update_app = std::make_unique<UpdateApp>(shell, std::move(launch_args), [&program] { program.let_go(); });
    updater.app = program.update_app.get();

    shell::TrayActions tray{
        .copy_last_result = [&program] { program.injector.copy_last_result(program.last_result); },
        .install_update = [updater = program.updater](platform::Shell&) { update::install_pending(updater); },
        .retry_failed_takes = [&program] { commands::retry_all_takes(program.context); },
    };
    if (auto made = shell.create_tray(std::move(tray)); !made) shell::startup_failed(made.error());
    update::spawn_check(program.updater);
    // Records older than the kept days leave the history, off the GUI thread, now and once a day.
    commands::keep_history_retained(shell.runtime(), program.settings);
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the running app to hold its page windows: nothing of the dictation side.
    if (argc > 1 && argv[1] == shell::kPageHostFlag) shell::run_page_host(argc, argv);
    const auto release_left_escape = [] {
        platform::linux_desktop::with_desktop_shortcuts([](platform::DesktopShortcuts& shortcuts) {
            hotkey::release_left_escape(shortcuts, platform::linux_desktop::running_executable().string());
        });
    };
    if (auto answered = shell::answer_info_options(argc, argv, release_left_escape)) return *answered;
    // Before anything opens: root must not act inside a user's desktop.
    if (auto refusal = ui::foreign_session_refusal(platform::linux_desktop::session_ownership())) {
        std::string_view rest = *refusal;
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            log::err("{}", rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        log::err("{}", rest);
        return 1;
    }
    // Never destroyed: the dictation threads run until the process ends.
    static Desktop desktop(platform::linux_desktop::Role::App);
    static Program program(desktop);
    // Where the program is installed, taken before any update can replace the file.
    std::filesystem::path installed_at;
    if (auto exe = update::running_executable()) installed_at = *exe;
    std::vector<std::string> launch_args(argv, argv + argc);
    return shell::run_application(
        argc, argv,
        {.commands = &program.commands,
         .on_startup = [&, launch_args, installed_at](
                           shell::GtkShell& shell) { start(shell, desktop, program, launch_args, installed_at); },
         .on_toggle = [] { program.taps.toggle(); },
         .on_cancel = [] { program.taps.cancel(); },
         .on_key_down = [] { program.taps.key_down(); },
         .on_key_up = [] { program.taps.key_up(); },
         .pill = desktop.methods().pill_surface,
         .on_exit = [] { program.let_go(); },
         // The history's kept index goes with the pages that read it.
         .on_pages_released = [] { stats::release_shared_index(); }});
}
