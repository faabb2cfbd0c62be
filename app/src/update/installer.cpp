/*
 * Tries out a downloaded program, backs up the installed one and puts the new one in its place.
 * The functions keep no state between them, so the order is the caller's to keep: check_starts
 * first, while the installed file is still untouched, then keep_previous, then
 * replace_file_atomically, since after the rename the old bytes are no longer found at the target
 * path. running_executable supplies the path when none is configured, and user_can_replace tells
 * beforehand whether the swap is permitted.
 */
#include "update/installer.hpp"

#include "voxlet_core/files.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace dictova::update {

using voxlet_core::Error;

voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    // The new program must stay executable: it takes the old file's bits.
    struct stat st {};
    mode_t mode = 0755;
    // The mask drops the file type and keeps the set-id and sticky bits along with rwx, so an
    // st_mode of 0100755 gives 0755. If stat fails, for instance because nothing is installed
    // there yet, the default 0755 stands.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return voxlet_core::fs::write_atomically(target, content, mode);
}

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr std::size_t kMostSaid = 4096;

std::string os_error(int e) { return voxlet_core::fs::os_error_text(e); }

// `content` as a new private executable file in `folder`.
voxlet_core::Result<std::filesystem::path> write_trial(const std::filesystem::path& folder, std::string_view content) {
    // The trial sits in the target's own folder, so a mount that forbids execution shows up now
    // and not after the swap. mkostemp writes the chosen name over the X's in place, so the string
    // must be mutable and the six X's must stay at its end.
    std::string name = (folder / ".dictova-update-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error("创建试运行文件失败", {os_error(errno)});
    // One write may accept only part of the content, so done advances by what was taken and the
    // next round sends the rest. The first error is saved in failed because the later close and
    // unlink may change errno.
    std::size_t done = 0;
    int failed = 0;
    while (done < content.size() && failed == 0) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) failed = errno;
    }
    // mkostemp creates the file with mode 0600, so the execute bit has to be added before it can
    // be started.
    if (failed == 0 && ::fchmod(fd, 0700) != 0) failed = errno;
    ::close(fd);
    if (failed != 0) {
        ::unlink(name.c_str());
        return Error("写入试运行文件失败", {os_error(failed)});
    }
    return std::filesystem::path(name);
}

// Starts `program --version` with its output (both streams) in `out`; retries while another
// thread's child still holds the new file open for writing (ETXTBSY) for a moment.
int spawn_version(const std::filesystem::path& program, int out, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors made by dup2 do not inherit close-on-exec, so the child keeps 1 and 2 while the
    // original pipe end closes at exec.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    std::string path = program.string(), option = "--version";
    char* argv[] = {path.data(), option.data(), nullptr};
    int rc = 0;
    // Twenty attempts 50 ms apart give a busy file about one second; any other result ends the
    // loop at once. posix_spawn returns its error number instead of setting errno, so the caller
    // must use rc.
    for (int attempt = 0; attempt < 20; ++attempt) {
        rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

voxlet_core::Result<void> check_starts(const std::filesystem::path& target, std::string_view content,
                                       std::string_view version) {
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    auto trial = write_trial(folder, content);
    if (!trial) return std::move(trial).error();
    // From here on every return removes the trial file, including the early error returns below.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{*trial};

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error("创建管道失败", {os_error(errno)});
    pid_t pid = -1;
    // The parent must close its own write end once the child has been spawned: while it stays
    // open, read could not report end of file even after the child exits.
    const int spawned = spawn_version(*trial, pipe_fds[1], pid);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return Error("无法启动下载的程序", {os_error(spawned)});
    }
    // What it says, until it ends or the time is up.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool timed_out = false;
    while (true) {
        // Rounding up keeps a remainder such as 0.4 ms at 1 ms; rounded down it would be 0 and
        // count as expired too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buf[512];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // The limit is tested before appending, so said can reach 4095 + 512 = 4607 bytes. Output
        // beyond that is still read but dropped, which keeps a talkative child from blocking on a
        // full pipe.
        if (said.size() < kMostSaid) said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    // The child has to be reaped even after SIGKILL, or it would remain as a zombie. An
    // interrupted wait is repeated so that status is really filled in.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string shown = voxlet_core::text::excerpt(said);
    if (timed_out) return Error::format("下载的程序 {} 秒内没有结束(--version)", kStartLimit.count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Death by signal is reported the way shells do it: SIGSEGV, signal 11, gives 128 + 11 =
        // 139.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return Error::format("无法启动下载的程序(--version 退出码 {}):{}", code, shown);
    }
    // The first line must match exactly, for example "dictova 0.4.0" for version 0.4.0. Both
    // streams share the pipe, so a warning printed to stderr ahead of the version makes the check
    // fail.
    const std::string expected = fmt::format("dictova {}", version);
    const auto first_line = std::string_view(said).substr(0, said.find('\n'));
    if (first_line != expected)
        return Error::format("下载的程序自称 {},不是 \"{}\"", voxlet_core::text::excerpt(first_line), expected);
    return voxlet_core::ok();
}

std::filesystem::path previous_program(const std::filesystem::path& program) {
    auto p = program;
    // += appends to the file name itself, whereas /= would add a path component: "/opt/dictova"
    // becomes "/opt/dictova.previous".
    p += ".previous";
    return p;
}

voxlet_core::Result<void> keep_previous(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        if (errno == ENOENT) return voxlet_core::ok();
        return Error(std::string("读取 ") + program.string() + " 失败", {voxlet_core::fs::os_error_text(errno)});
    }
    auto bytes = voxlet_core::fs::read_file(program);
    if (!bytes) return std::move(bytes).error().context("读取 " + program.string() + " 失败");
    // Passing on the mode keeps the copy executable, so it can be started as it is.
    return voxlet_core::fs::write_atomically(previous_program(program), *bytes, st.st_mode & 07777);
}

bool user_can_replace(const std::filesystem::path& program) {
    const auto folder = program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path();
    // A program that does not exist also gives false, since access fails on it. The folder needs
    // X_OK besides W_OK because creating or renaming an entry requires search permission too.
    return ::access(program.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

voxlet_core::Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("无法确定程序文件位置");
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    if (s.size() > deleted.size() && s.ends_with(deleted)) {
        // Unless a file of that very name is what runs, the suffix is the kernel's.
        struct stat self {
        }, named{};
        // stat on /proc/self/exe reaches the running image even after its name is gone, so equal
        // device and inode numbers prove that the file really bears the suffix in its name.
        // Otherwise "/opt/dictova (deleted)" is cut back to "/opt/dictova".
        const bool named_so = ::stat("/proc/self/exe", &self) == 0 && ::stat(s.c_str(), &named) == 0 &&
                              self.st_dev == named.st_dev && self.st_ino == named.st_ino;
        if (!named_so) s.resize(s.size() - deleted.size());
    }
    return std::filesystem::path(s);
}

}  // namespace dictova::update
