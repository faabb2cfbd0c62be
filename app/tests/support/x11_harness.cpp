/*
 * Drives a real X server and child processes from a test, with time limits on the waits for focus,
 * key events and child output. XClient injects keys while KeyWindow receives them, each over its
 * own display connection, so events pass through the server as they would between separate
 * programs. Child collects its process's output in one buffer that read_line() and read_bytes()
 * both consume, so the two can be mixed on one stream.
 */
#include "support/x11_harness.hpp"

#include "voxlet_core/log.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace dictova::test_support {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // limit.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

XClient::XClient(const std::string& display) : dpy_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    if (!dpy_) throw std::runtime_error("the test cannot open the X display");
}

XClient::~XClient() { XCloseDisplay(dpy_); }

void XClient::key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
    // Waits until the server has handled the event, so a press is processed before the release
    // that follows it.
    XSync(dpy_, False);
}

void XClient::tap(unsigned keycode) {
    key(keycode, true);
    key(keycode, false);
}

bool XClient::focus(Window window) {
    // The request is repeated on each poll, since another client may take the focus in between.
    return wait_until([&] {
        XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        Window now = None;
        int revert = 0;
        XGetInputFocus(dpy_, &now, &revert);
        return now == window;
    });
}

bool XClient::keysym_on_keyboard(KeySym sym) {
    // Asks the server instead of using Xlib's cached map, so a remapping by another client is
    // seen.
    XkbDescPtr d = XkbGetMap(dpy_, XkbKeySymsMask, XkbUseCoreKbd);
    bool found = false;
    for (int kc = d->min_key_code; kc <= d->max_key_code && !found; ++kc) {
        const KeySym* syms = XkbKeySymsPtr(d, kc);
        // Covers every group and shift level of the key, not just the plain symbol.
        for (int i = 0; i < XkbKeyNumSyms(d, kc) && !found; ++i) found = syms[i] == sym;
    }
    XkbFreeKeyboard(d, 0, True);
    return found;
}

KeyWindow::KeyWindow(const std::string& wm_class) : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) throw std::runtime_error("the test cannot open the X display");
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0);
    if (!wm_class.empty()) {
        XClassHint hint{const_cast<char*>(wm_class.c_str()), const_cast<char*>(wm_class.c_str())};
        XSetClassHint(dpy_, win_, &hint);
    }
    // Events must be selected before the window is mapped, or the MapNotify awaited below would
    // never arrive.
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MapNotify) break;
    }
}

KeyWindow::~KeyWindow() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
}

std::optional<XKeyEvent> KeyWindow::next_key(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Xlib may already have read events off the socket into its queue. Polling the socket
        // first could then wait the full limit with an event at hand.
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == KeyPress || ev.type == KeyRelease) return ev.xkey;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the spare pipe ends out of the child; the dup2 copies on 0 and 1 do not
    // carry the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries come first, so a lookup that takes the first match, as getenv does, finds
    // the test's value ahead of an inherited one.
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> env;
    // Pointers are taken only once env_store is complete, because growing it could move the
    // strings.
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);  // a child that died shows as a failed write, not a dead test
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the child's ends; holding the write end would keep end of file from
    // ever showing on out_.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // posix_spawnp returns the error number itself, hence rc and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
    close(in_);
    close(out_);
    // The wait that follows reaps the process and has no limit, so a child that ignores SIGTERM
    // would hold up the test.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

void Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A pipe may accept only part of the data, so the rest is sent on the next round.
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("the child stopped reading");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Adds one chunk to buf_. A timeout, end of file and a read error all give false.
bool Child::fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks at what is already buffered before reading more: "ab\ncd" yields "ab" and leaves
        // "cd" for the next call.
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> Child::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n) {
        // On failure the bytes received so far stay in buf_ for a later read.
        if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A command killed by a signal also gives -1, as it has no exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dictova::test_support
