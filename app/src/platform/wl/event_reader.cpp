/*
 * Keeps a Wayland connection read from a background thread, which sleeps in poll until the
 * compositor sends something or the destructor wakes it. Handlers run under the owner's mutex,
 * waiting does not.
 */
#include "platform/wl/event_reader.hpp"

#include "voxlet_core/thread.hpp"

#include <poll.h>

namespace dictova::platform::wl {

EventReader::EventReader(wl_display* display, std::mutex& mu, std::string thread_name)
    : display_(display), mu_(mu), name_(std::move(thread_name)) {
    thread_ = std::thread([this] { run(); });
}

// Must not run with `mu_` held: the thread may be waiting for it, and join would never return.
EventReader::~EventReader() {
    wake_.poke();
    thread_.join();
}

void EventReader::run() {
    voxlet_core::set_current_thread_name(name_.c_str());
    while (true) {
        // Events already queued (by the owner's own round trips) are dispatched first.
        if (wl_display_prepare_read(display_) != 0) {
            std::lock_guard lk(mu_);
            if (wl_display_dispatch_pending(display_) < 0) return;
            continue;
        }
        wl_display_flush(display_);
        pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            if (wl_display_read_events(display_) < 0) return;
        } else {
            // A successful prepare_read has to be matched by a read or a cancel, or other readers
            // block.
            wl_display_cancel_read(display_);
        }
        if (fds[1].revents & POLLIN) return;
        std::lock_guard lk(mu_);
        if (wl_display_dispatch_pending(display_) < 0) return;
    }
}

}  // namespace dictova::platform::wl
