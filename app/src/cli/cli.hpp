#pragma once
// `dictova-cli`: the dictation pipeline without a desktop, for people and scripts.
//
//   dictova-cli transcribe FILE.wav [--raw]   recognise (and unless --raw polish) a WAV file
//   dictova-cli doctor                        what this machine needs for dictation to work
//   dictova-cli history search|export …       the usage history (cli/history.hpp)
//
// Results go to standard output; every log line goes to standard error.

#include "audio/pcm.hpp"
#include "audio/wav.hpp"
#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/audio_host.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/hotkey_source.hpp"
#include "platform/key_synth.hpp"
#include "platform/shortcuts.hpp"

#include "voxlet_core/error.hpp"

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::cli {

// What the commands reach outside themselves: this machine's facilities, its stored settings and
// the page command table.
struct Machine {
    const config::Settings& settings;
    platform::CredentialStore& credentials;
    platform::AudioHost& audio;
    platform::HotkeySourceFactory& hotkeys;
    platform::KeySynthFactory& keys;
    const std::vector<commands::Command>& commands;
    const platform::DesktopMethods& methods;          // what this session offers, as the app would choose
    platform::DesktopShortcuts* shortcuts = nullptr;  // where the desktop binds keys for programs
    platform::InputDeviceSurvey input_devices{};      // the opt-in watch on the keyboards' own devices
};

// Runs one command line (without the program name); returns the exit status.
int run(const Machine& machine, std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// What a user needs to know to get dictation working here, one item per line.
struct DoctorReport {
    std::string text;
    bool all_ok = true;  // every item usable
};
DoctorReport doctor(const Machine& machine);

}  // namespace dictova::cli
