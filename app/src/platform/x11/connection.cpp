/*
 * Turns Xlib's process-wide error callbacks into results for each connection. open() installs the
 * handlers and enters the Display in a registry guarded by one mutex; the handlers store an error
 * code or the broken flag there, and broken() and take_error() read it back. Xlib delivers errors
 * late, so settle() and check() sync first. To blame an error on particular requests, call
 * settle() before them and check() after.
 */
#include "platform/x11/connection.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace dictova::platform::x11 {
namespace {

struct Record {
    std::optional<unsigned char> error;
    bool broken = false;
};

// Xlib's error handlers are process-wide; connections of other code (the GUI toolkit's) keep the
// handlers that were there before ours.
std::mutex registry_mu;
// Allocated once and not deleted, so handlers and destructors that run during process exit still
// find a live map.
std::unordered_map<Display*, Record>& registry() {
    static auto* r = new std::unordered_map<Display*, Record>;
    return *r;
}
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* dpy, XErrorEvent* ev) {
    {
        std::lock_guard lk(registry_mu);
        auto it = registry().find(dpy);
        if (it != registry().end()) {
            // The first error wins, since later ones are often its consequences: code 3 followed
            // by 9 leaves 3 until take_error() clears it.
            if (!it->second.error) it->second.error = ev->error_code;
            return 0;
        }
    }
    return previous_error_handler ? previous_error_handler(dpy, ev) : 0;
}

int on_io_error(Display* dpy) {
    {
        std::lock_guard lk(registry_mu);
        auto it = registry().find(dpy);
        if (it != registry().end()) {
            it->second.broken = true;
            return 0;
        }
    }
    return previous_io_handler ? previous_io_handler(dpy) : 0;
}

// Called after on_io_error returned for one of ours: returning keeps the process alive, and Xlib
// turns later calls on the connection into no-ops.
void on_io_exit(Display*, void*) {}

void install_handlers() {
    static std::once_flag once;
    // Once only: a second pass would save on_error as its own predecessor, and a foreign display's
    // error would then recurse without end.
    std::call_once(once, [] {
        previous_error_handler = XSetErrorHandler(on_error);
        previous_io_handler = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

voxlet_core::Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
    install_handlers();
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) {
        const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
        if (!shown || !*shown) return voxlet_core::Error("无法连接 X 服务器:未设置 DISPLAY");
        return voxlet_core::Error::format("无法连接 X 服务器 \"{}\"", shown);
    }
    {
        std::lock_guard lk(registry_mu);
        registry()[dpy] = Record{};
    }
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy) {}

Connection::~Connection() {
    // Runs while the record still exists, so errors of the last requests land there and not in the
    // previous handler.
    settle();
    {
        // Before closing: a new connection may get the same address at once.
        std::lock_guard lk(registry_mu);
        registry().erase(dpy_);
    }
    XCloseDisplay(dpy_);
}

bool Connection::broken() const {
    std::lock_guard lk(registry_mu);
    return registry()[dpy_].broken;
}

std::optional<unsigned char> Connection::take_error() {
    std::lock_guard lk(registry_mu);
    return std::exchange(registry()[dpy_].error, std::nullopt);
}

void Connection::settle() {
    if (!broken()) XSync(dpy_, False);
    take_error();
}

voxlet_core::Result<void> Connection::check(std::string_view what) {
    if (!broken()) XSync(dpy_, False);
    // Asked again because the XSync above may be what discovers the lost connection.
    if (broken()) return voxlet_core::Error::format("{}:与 X 服务器的连接已断开", what);
    if (auto code = take_error()) {
        char text[128] = {};
        XGetErrorText(dpy_, *code, text, sizeof text);
        return voxlet_core::Error::format("{}:X 服务器报错 {}", what, text);
    }
    return voxlet_core::ok();
}

Atom intern(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

}  // namespace dictova::platform::x11
