// dictova-cli: the dictation pipeline for files and scripts. Text on standard output, every log
// line on standard error. The one place where its pieces are put together; the microphone of
// `transcribe` is the WAV file itself.

#include "cli/cli.hpp"
#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/evdev/hotkey_source.hpp"
#include "platform/gnome/custom_shortcuts.hpp"
#include "platform/gnome/remote_desktop.hpp"
#include "platform/kde/fake_input.hpp"
#include "platform/kde/global_shortcuts.hpp"
#include "platform/kde/windows.hpp"
#include "platform/pulse/audio_host.hpp"
#include "platform/secret/store.hpp"
#include "platform/wayland/key_synth.hpp"
#include "platform/wayland/session.hpp"
#include "platform/wayland/sway_ipc.hpp"
#include "platform/x11/hotkey_source.hpp"
#include "platform/x11/key_synth.hpp"
#include "platform/xdg/autostart.hpp"
#include "platform/xdg/keyboard_settings.hpp"
#include "takes/take_store.hpp"

#include "voxlet_core/log.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    using namespace dictova;
    std::signal(SIGPIPE, SIG_IGN);
    voxlet_core::log::set_sink(
        [](voxlet_core::log::Stream, std::string_view line) {
            std::string whole(line);
            whole += '\n';
            std::fwrite(whole.data(), 1, whole.size(), stderr);
            std::fflush(stderr);
        },
        false);

    platform::secret::SecretServiceStore credentials;
    platform::pulse::PulseAudioHost audio;
    platform::x11::XInputHotkeySourceFactory hotkeys;
    // The session's methods, chosen as the app chooses them.
    auto facts = platform::wayland::probe_session();
    facts.remote_desktop = facts.wayland_display && platform::gnome::remote_desktop_offered();
    // KWin offers its fake input and window list to the app, not to this tool: the app's desktop
    // entry tells.
    const auto app_program = platform::xdg::running_executable().parent_path() / "dictova";
    for (const char* restricted : {platform::kde::kFakeInputInterface, platform::kde::PlasmaWindows::kInterface}) {
        if (facts.wayland_display && platform::kde::kwin_grant(app_program, restricted)) {
            facts.globals.emplace_back(restricted);
        }
    }
    const auto methods = platform::choose_methods(facts);
    platform::x11::XTestKeySynthFactory xtest;
    platform::wayland::VirtualKeyboardSynthFactory virtual_keyboard;
    platform::kde::FakeInputSynthFactory fake_input;
    platform::gnome::RemoteDesktopSynthFactory remote_desktop;
    platform::KeySynthFactory& keys = [&]() -> platform::KeySynthFactory& {
        switch (methods.paste) {
            case platform::PasteMethod::WlrVirtualKeyboard: return virtual_keyboard;
            case platform::PasteMethod::KdeFakeInput: return fake_input;
            case platform::PasteMethod::GnomeRemoteDesktop: return remote_desktop;
            default: return xtest;
        }
    }();
    // Login starts the desktop program installed beside this one, never the command line tool.
    platform::xdg::XdgAutostart autostart{platform::xdg::running_executable().parent_path() / "dictova"};
    platform::xdg::KeyboardSettingsOpener opener;
    const config::Settings settings(credentials);
    // Failed takes can be listed, retried (the text is printed) and deleted from here too.
    std::optional<takes::TakeStore> take_store;
    if (auto folder = takes::TakeStore::default_folder()) take_store.emplace(std::move(*folder));
    const auto commands = commands::make_table(
        {.settings = settings, .autostart = autostart, .opener = opener, .takes = take_store ? &*take_store : nullptr});

    platform::wayland::SwayShortcuts sway;
    platform::kde::GlobalShortcuts kde_shortcuts;
    platform::gnome::CustomShortcuts gnome_shortcuts;
    platform::DesktopShortcuts& shortcuts =
        platform::choose_shortcuts(methods.wayland, sway, kde_shortcuts, gnome_shortcuts);
    // The X11 watch stays the one `doctor` checks for the display; the input devices' watch that the
    // app would use instead gets a line of its own.
    const cli::Machine machine{
        settings,
        credentials,
        audio,
        hotkeys,
        keys,
        commands,
        methods,
        &shortcuts,
        platform::evdev::survey(platform::evdev::opted_in(std::getenv("DICTOVA_INPUT_DEVICES")))};
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return cli::run(machine, args, std::cout, std::cerr);
}
