/*
 * Decides which implementation of each desktop service suits the running session. Building a
 * Desktop probes the session once, choose_methods turns the facts into choices, and Adapters
 * constructs the candidates side by side. The accessors then hand out references to members of
 * Adapters, which are valid only as long as the Desktop lives. with_desktop_shortcuts makes its
 * own probe, for callers that need the shortcuts without a Desktop.
 */
#include "platform/linux/desktop.hpp"

#include "platform/linux/methods.hpp"

#include "platform/evdev/hotkey_source.hpp"
#include "platform/gnome/custom_shortcuts.hpp"
#include "platform/gnome/remote_desktop.hpp"
#include "platform/kde/fake_input.hpp"
#include "platform/kde/global_shortcuts.hpp"
#include "platform/kde/windows.hpp"
#include "platform/pulse/audio_host.hpp"
#include "platform/pulse/playback_volumes.hpp"
#include "platform/secret/store.hpp"
#include "platform/wl/session.hpp"
#include "platform/wlroots/clipboard.hpp"
#include "platform/wlroots/key_synth.hpp"
#include "platform/wlroots/sway_ipc.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/hotkey_source.hpp"
#include "platform/x11/key_synth.hpp"
#include "platform/xdg/autostart.hpp"
#include "platform/xdg/keyboard_settings.hpp"
#include "platform/xdg/save_portal.hpp"
#include "platform/xdg/session_user.hpp"

#include <cstdlib>

namespace dictova::platform::linux_desktop {

namespace {

// The desktop program, installed beside whichever of the two programs runs.
std::filesystem::path app_program() { return xdg::running_executable().parent_path() / "dictova"; }

SessionFacts probe(Role role) {
    auto facts = wl::probe_session();
    // The && keeps GNOME's remote desktop from being queried when there is no Wayland display.
    facts.remote_desktop = facts.wayland_display && gnome::remote_desktop_offered();
    // KWin lists its fake input and window list to the program whose desktop entry asks for them:
    // the tool reports what the desktop program would be offered.
    if (role == Role::Tool && facts.wayland_display) {
        for (const char* restricted : {kde::kFakeInputInterface, kde::PlasmaWindows::kInterface}) {
            if (kde::kwin_grant(app_program(), restricted)) facts.globals.emplace_back(restricted);
        }
    }
    return facts;
}

}  // namespace

// Members are initialised in the order they are declared: chosen has to come before methods and
// shortcuts, and the factories and shortcut services before the members that refer to them. For
// Role::Tool, autostart gets the desktop program's path and not the tool's own.
struct Desktop::Adapters {
    explicit Adapters(Role role)
        : role(role),
          chosen(choose_methods(probe(role))),
          methods(describe(chosen)),
          autostart(role == Role::App ? xdg::running_executable() : app_program()) {}

    Role role;
    Methods chosen;
    DesktopMethods methods;
    secret::SecretServiceStore credentials;
    pulse::PulseAudioHost audio;
    pulse::PulsePlaybackVolumes playback;
    x11::SharedClipboard x11_clipboard;
    wlroots::DataControlClipboard data_control;
    x11::XTestKeySynthFactory xtest;
    wlroots::VirtualKeyboardSynthFactory virtual_keyboard;
    kde::FakeInputSynthFactory fake_input;
    gnome::RemoteDesktopSynthFactory remote_desktop;
    x11::XInputHotkeySourceFactory xinput;
    evdev::InputDeviceHotkeySourceFactory input_devices;
    // Read once, at construction; changing the variable later has no effect on this Desktop.
    bool devices_wanted = evdev::opted_in(std::getenv("DICTOVA_INPUT_DEVICES"));
    // The keyboards' own devices where the user opted in, else X11's watch.
    evdev::OptInHotkeySourceFactory opt_in{devices_wanted, input_devices, xinput};
    wlroots::SwayShortcuts sway;
    kde::GlobalShortcuts kde_shortcuts;
    gnome::CustomShortcuts gnome_shortcuts;
    // Bound for good to the service chosen from the three above. The other two are constructed as
    // well but not handed out.
    DesktopShortcuts& shortcuts = choose_shortcuts(chosen.wayland, sway, kde_shortcuts, gnome_shortcuts);
    xdg::XdgAutostart autostart;
    xdg::KeyboardSettingsOpener opener;
};

Desktop::Desktop(Role role) : adapters_(std::make_unique<Adapters>(role)) {}
// Defined here, where Adapters is a complete type, as unique_ptr needs in order to delete it.
Desktop::~Desktop() = default;

const DesktopMethods& Desktop::methods() const { return adapters_->methods; }
CredentialStore& Desktop::credentials() { return adapters_->credentials; }
AudioHost& Desktop::audio() { return adapters_->audio; }
PlaybackVolumes& Desktop::playback() { return adapters_->playback; }

Clipboard& Desktop::clipboard() {
    if (adapters_->chosen.clipboard == ClipboardMethod::WlrDataControl) return adapters_->data_control;
    // X11's clipboard serves every choice other than WlrDataControl.
    return adapters_->x11_clipboard;
}

KeySynthFactory& Desktop::keys() {
    switch (adapters_->chosen.paste) {
        case PasteMethod::WlrVirtualKeyboard: return adapters_->virtual_keyboard;
        case PasteMethod::KdeFakeInput: return adapters_->fake_input;
        case PasteMethod::GnomeRemoteDesktop: return adapters_->remote_desktop;
        // Any paste method not named above ends at XTest, so the caller gets a factory in every
        // case.
        default: return adapters_->xtest;
    }
}

// The tool's `doctor` checks X11's watch for the display and reports the devices' watch apart.
HotkeySourceFactory& Desktop::hotkeys() {
    if (adapters_->role == Role::Tool) return adapters_->xinput;
    return adapters_->opt_in;
}

DesktopShortcuts& Desktop::shortcuts() { return adapters_->shortcuts; }
Autostart& Desktop::autostart() { return adapters_->autostart; }
Opener& Desktop::opener() { return adapters_->opener; }
// Uses the same flag that opt_in was built with, so the survey and the hotkey watch start from one
// answer.
InputDeviceSurvey Desktop::input_devices() const { return evdev::survey(adapters_->devices_wanted); }

std::unique_ptr<SaveDialog> save_dialog(SaveDialog& fallback) {
    return std::make_unique<xdg::PortalSaveDialog>(fallback);
}

void with_desktop_shortcuts(const std::function<void(DesktopShortcuts&)>& use) {
    // These live only for this call, so use must not keep the reference it is given. When they go,
    // kde_shortcuts ends its signal subscriptions but does not unbind what was bound.
    wlroots::SwayShortcuts sway;
    kde::GlobalShortcuts kde_shortcuts;
    gnome::CustomShortcuts gnome_shortcuts;
    // Takes the plain session probe, without the remote desktop query and the KWin grants that
    // probe adds; only the wayland part of the choice is read.
    use(choose_shortcuts(choose_methods(wl::probe_session()).wayland, sway, kde_shortcuts, gnome_shortcuts));
}

std::filesystem::path running_executable() { return xdg::running_executable(); }
SessionOwnership session_ownership() { return xdg::read_session_ownership(); }

}  // namespace dictova::platform::linux_desktop
