/*
 * Starts the binary with standard input on /dev/null and its two outputs sent to files in the
 * caller's scratch folder, waits for it to end and reads the files back. The file names are fixed,
 * so two runs at the same time need different folders.
 */
#pragma once
// Runs dictova-cli as a child process and collects what it printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dictova::test_support {

struct Run {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline Run run_cli(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    std::vector<std::string> argv_s{DICTOVA_CLI_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_s, which must not grow after this point.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto out = scratch / "cli.out", err = scratch / "cli.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Run r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        // A signal gives 128 plus its number, so SIGKILL (9) reads as 137; -1 stays when nothing
        // was started.
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace dictova::test_support
