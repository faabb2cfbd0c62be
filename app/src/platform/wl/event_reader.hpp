#pragma once
// Wayland client plumbing the families share: a connection read whenever the compositor sends
// something. A connection that is read only now and then (a virtual keyboard between pastes) fills
// its socket with events nobody asked for — windows retitling themselves — and the compositor drops
// the client.

#include "platform/posix/wake_fd.hpp"

#include <wayland-client.h>

#include <mutex>
#include <string>
#include <thread>

namespace dictova::platform::wl {

class EventReader {
public:
    // Dispatches `display`'s events on a thread of its own, holding `mu` — the lock its owner holds
    // around its own round trips — while they run. Ends when the connection fails or on destruction.
    EventReader(wl_display* display, std::mutex& mu, std::string thread_name);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

private:
    void run();

    wl_display* display_;
    std::mutex& mu_;
    std::string name_;
    posix::WakeFd wake_;
    std::thread thread_;
};

}  // namespace dictova::platform::wl
