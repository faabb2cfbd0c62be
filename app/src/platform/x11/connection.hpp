#pragma once
// One Xlib connection used by one thread. Protocol errors are recorded per connection instead of
// ending the process, and a lost server marks the connection broken instead of calling exit().

#include "voxlet_core/error.hpp"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dictova::platform::x11 {

class Connection {
public:
    // `name` empty: $DISPLAY.
    static voxlet_core::Result<std::unique_ptr<Connection>> open(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return dpy_; }
    int fd() const { return ConnectionNumber(dpy_); }
    Window root() const { return DefaultRootWindow(dpy_); }
    bool broken() const;

    // Waits until the server has handled every request so far and forgets their errors.
    void settle();
    // Waits until the server has handled every request so far; fails with the first error among
    // them (the text names `what`) or when the connection is broken.
    voxlet_core::Result<void> check(std::string_view what);
    // The first protocol error code since the last settle/check, without a round trip.
    std::optional<unsigned char> take_error();

private:
    explicit Connection(Display* dpy);
    Display* dpy_;
};

Atom intern(Display* dpy, const char* name);

}  // namespace dictova::platform::x11
