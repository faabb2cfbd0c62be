// dictova-cli: the dictation pipeline for files and scripts. Text on standard output, every log
// line on standard error. The one place where its pieces are put together; the microphone of
// `transcribe` is the WAV file itself.

#include "audio/chosen_input.hpp"
#include "cli/cli.hpp"
#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/linux/desktop.hpp"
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

    platform::linux_desktop::Desktop desktop(platform::linux_desktop::Role::Tool);
    const config::Settings settings(desktop.credentials());
    // Failed takes can be listed, retried (the text is printed) and deleted from here too.
    std::optional<takes::TakeStore> take_store;
    if (auto folder = takes::TakeStore::default_folder()) take_store.emplace(std::move(*folder));
    const auto commands = commands::make_table({.settings = settings,
                                                .autostart = desktop.autostart(),
                                                .opener = desktop.opener(),
                                                .takes = take_store ? &*take_store : nullptr,
                                                .audio = &desktop.audio()});
    // The doctor names the microphone a dictation would record from now.
    audio::ChosenInput microphone(desktop.audio(), [] { return config::chosen_microphone(); });

    const cli::Machine machine{settings,
                               desktop.credentials(),
                               microphone,
                               desktop.hotkeys(),
                               desktop.keys(),
                               commands,
                               desktop.methods(),
                               &desktop.shortcuts(),
                               desktop.input_devices()};
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return cli::run(machine, args, std::cout, std::cerr);
}
