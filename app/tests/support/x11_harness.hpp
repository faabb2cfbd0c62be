#pragma once
// Test helpers around a real X server (started by tests/env/with-xvfb.sh): key presses by exact
// key code through XTest, a window that records the key events it receives, child processes, and
// a capture of the log lines.

#include "support/log_capture.hpp"

#include <X11/Xlib.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::test_support {

using namespace std::chrono_literals;

// Generous: the tests run on a loaded two-core machine under sanitizers.
inline constexpr auto kPatience = 20s;

// Polls `pred` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience);

// A connection of the test's own.
class XClient {
public:
    explicit XClient(const std::string& display = "");
    ~XClient();
    Display* dpy() const { return dpy_; }
    // Presses or releases the key with exactly this key code (unlike xdotool with a key name,
    // which may choose another key code of the same symbol).
    void key(unsigned keycode, bool down);
    void tap(unsigned keycode);
    // Gives `window` the keyboard focus and waits until the server reports it.
    bool focus(Window window);
    // Whether any key code produces `sym` in the current keyboard map (fetched fresh).
    bool keysym_on_keyboard(KeySym sym);

private:
    Display* dpy_;
};

// A plain window that records the key events it receives.
class KeyWindow {
public:
    // `wm_class` empty: no class hint.
    explicit KeyWindow(const std::string& wm_class = "");
    ~KeyWindow();
    Window id() const { return win_; }
    // The next key event that reaches the window, or none within `limit`.
    std::optional<XKeyEvent> next_key(std::chrono::milliseconds limit = kPatience);

private:
    Display* dpy_;
    Window win_;
};

// A child process with pipes to its standard input and output.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    ~Child();
    void write(std::string_view bytes);
    // One line without its newline, or none when the child says nothing within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kPatience);
    std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds limit = kPatience);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

// Runs a command to its end; its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv);

}  // namespace dictova::test_support
