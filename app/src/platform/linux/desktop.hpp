#pragma once
// This Linux session's facilities for a program: one adapter each, alive as long as the program.
// Where the session offers more than one way (X11, or one of the Wayland families), the way is
// chosen once, here, from what the session offers; the programs see only the interfaces.

#include "platform/audio_host.hpp"
#include "platform/playback_volumes.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/hotkey_source.hpp"
#include "platform/key_synth.hpp"
#include "platform/opener.hpp"
#include "platform/save_dialog.hpp"
#include "platform/session_user.hpp"
#include "platform/shortcuts.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace dictova::platform::linux_desktop {

// Which program the facilities serve. The command line tool tells what the desktop program would
// get (KWin grants its privileged interfaces by the desktop program's entry), watches keys through
// X11 only, and registers the desktop program, never itself, to start at login.
enum class Role { App, Tool };

class Desktop {
public:
    explicit Desktop(Role role);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const DesktopMethods& methods() const;
    CredentialStore& credentials();
    AudioHost& audio();
    PlaybackVolumes& playback();
    Clipboard& clipboard();
    KeySynthFactory& keys();
    HotkeySourceFactory& hotkeys();
    // Where the desktop binds keys for programs.
    DesktopShortcuts& shortcuts();
    Autostart& autostart();
    Opener& opener();
    // The opt-in watch on the keyboards' own devices: wanted, and what it can read.
    InputDeviceSurvey input_devices() const;

    struct Adapters;

private:
    std::unique_ptr<Adapters> adapters_;
};

// The desktop's save dialog: the file-chooser portal where the session has one, else `fallback`
// (the toolkit's own).
std::unique_ptr<SaveDialog> save_dialog(SaveDialog& fallback);

// The desktop's key-binding facility alone, for a run that only tidies up after another.
void with_desktop_shortcuts(const std::function<void(DesktopShortcuts&)>& use);

// This program's file, as started.
std::filesystem::path running_executable();

// Who this process is and who owns the session it runs in; read before anything opens.
SessionOwnership session_ownership();

}  // namespace dictova::platform::linux_desktop
