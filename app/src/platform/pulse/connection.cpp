#include "platform/pulse/connection.hpp"

namespace dictova::platform::pulse {

using voxlet_core::Error;
using voxlet_core::Result;

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

Result<std::shared_ptr<Connection>> Connection::open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) return Error("无法创建 PulseAudio 事件循环");
    pa_threaded_mainloop_set_name(c->loop, "audio-pulse");
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Dictova");
    if (!c->ctx) return Error("无法创建 PulseAudio 连接");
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
        pa_threaded_mainloop_wait(c->loop);
    }
    return c;
}

Connection::~Connection() {
    if (started) pa_threaded_mainloop_stop(loop);
    if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
}

void Connection::on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

}  // namespace dictova::platform::pulse
