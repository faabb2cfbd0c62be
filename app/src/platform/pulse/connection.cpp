/*
 * Opens a PulseAudio connection, waits until it is ready and passes the server's events on.
 * Callbacks run on the event thread, store their result and signal the loop, while the caller's
 * thread sleeps in pa_threaded_mainloop_wait and then looks again. Both sides share their state
 * under the main loop's lock, which MainloopLock holds.
 */
#include "platform/pulse/connection.hpp"

namespace dictova::platform::pulse {

using voxlet_core::Error;
using voxlet_core::Result;

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

Result<std::shared_ptr<Connection>> Connection::open() {
    // Owned from the start, so an early return lets the destructor tear down whatever exists by
    // then.
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) return Error("无法创建 PulseAudio 事件循环");
    pa_threaded_mainloop_set_name(c->loop, "audio-pulse");
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Dictova");
    if (!c->ctx) return Error("无法创建 PulseAudio 连接");
    // Set before connecting, so that the wait below misses no state change.
    pa_context_set_state_callback(c->ctx, &Connection::on_state, c->loop);
    if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        return Error("连接 PulseAudio 服务失败", {pa_error_text(c->ctx)});
    }
    if (pa_threaded_mainloop_start(c->loop) < 0) return Error("无法启动 PulseAudio 事件线程");
    c->started = true;

    MainloopLock lk(c->loop);
    for (;;) {
        const auto state = pa_context_get_state(c->ctx);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return Error("连接 PulseAudio 服务失败", {pa_error_text(c->ctx)});
        // Gives up the lock while asleep, so the event thread can run; on_state wakes it.
        pa_threaded_mainloop_wait(c->loop);
    }
    return c;
}

Connection::~Connection() {
    // The thread stops first, without the lock held, so nothing below races with it. The loop is
    // freed last because the context uses its API.
    if (started) pa_threaded_mainloop_stop(loop);
    if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
}

void Connection::on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

Result<void> Connection::subscribe(pa_subscription_mask_t mask, EventFn on_event) {
    MainloopLock lk(loop);
    on_event_ = std::move(on_event);
    pa_context_set_subscribe_callback(ctx, &Connection::on_event, this);
    struct Asked {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } asked{loop};
    // The answer wakes the waiter; an operation without a callback would leave it asleep.
    auto* op = pa_context_subscribe(
        ctx, mask,
        [](pa_context*, int success, void* data) {
            auto* a = static_cast<Asked*>(data);
            a->ok = success != 0;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &asked);
    if (!op) return Error("订阅 PulseAudio 事件失败", {pa_error_text(ctx)});
    wait_for(op);
    if (!asked.ok) return Error("订阅 PulseAudio 事件失败", {pa_error_text(ctx)});
    return {};
}

void Connection::unsubscribe() {
    // Events are delivered with this lock held, so taking it waits out a running callback before
    // on_event_ is cleared.
    MainloopLock lk(loop);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    on_event_ = nullptr;
}

void Connection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto& conn = *static_cast<Connection*>(self);
    if (conn.on_event_) conn.on_event_(type, index);
}

}  // namespace dictova::platform::pulse
