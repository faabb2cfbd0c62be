// dictova-cli: the dictation pipeline for files and scripts. Text on standard output, every log
// line on standard error.

#include "cli/cli.hpp"

#include "voxlet_core/log.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    voxlet_core::log::set_sink(
        [](voxlet_core::log::Stream, std::string_view line) {
            std::string whole(line);
            whole += '\n';
            std::fwrite(whole.data(), 1, whole.size(), stderr);
            std::fflush(stderr);
        },
        false);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return dictova::cli::run(args, std::cout, std::cerr);
}
