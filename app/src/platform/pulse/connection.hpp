#pragma once
// One connection to the PulseAudio server (or PipeWire's PulseAudio server) with its own event
// thread, and what every user of it needs.

#include "voxlet_core/error.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dictova::platform::pulse {

std::string pa_error_text(pa_context* ctx);

class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One connection to the sound server with its own event thread; shared by the device and its stream.
class Connection {
public:
    static voxlet_core::Result<std::shared_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits, with the lock held, until the operation has finished or was cancelled by a failing
    // connection (every context state change wakes the waiter too).
    void wait_for(pa_operation* op) const {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // The server's events of the facilities in `mask` (PA_SUBSCRIPTION_MASK_SOURCE…), each given
    // to `on_event` on the event thread with the lock held, until unsubscribe() or the end of the
    // connection. Call without the lock.
    using EventFn = std::function<void(pa_subscription_event_type_t, std::uint32_t index)>;
    voxlet_core::Result<void> subscribe(pa_subscription_mask_t mask, EventFn on_event);
    // No event is delivered once this returns. Call without the lock.
    void unsubscribe();

    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

private:
    Connection() = default;
    static void on_state(pa_context*, void* loop);
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    bool started = false;
    EventFn on_event_;
};

}  // namespace dictova::platform::pulse
