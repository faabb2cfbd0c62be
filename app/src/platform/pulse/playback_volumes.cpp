/*
 * Lists other processes' playback streams on the PulseAudio server, sets the volume of one, and
 * reports new ones as they appear. streams() and set_volume() each open a connection, send one
 * asynchronous request under the mainloop lock and wait for it, while its callback fills a struct
 * on the caller's stack. The index and per-channel values that streams() gives are in the form
 * set_volume() takes, so a volume can be lowered and later put back. A watch holds its connection
 * for as long as it lives.
 */
#include "platform/pulse/playback_volumes.hpp"

#include "platform/pulse/connection.hpp"

#include <unistd.h>

#include <string>
#include <utility>

namespace dictova::platform::pulse {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

// Streams of this process (a test's own player, say) are never lowered.
bool ours(const pa_sink_input_info& info) {
    const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // A stream that carries no process id counts as another program's.
    return pid && std::to_string(::getpid()) == pid;
}

PlaybackStream stream_of(const pa_sink_input_info& info) {
    PlaybackStream s;
    s.index = info.index;
    const char* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME);
    s.owner = binary ? binary : name ? name : "";
    for (unsigned c = 0; c < info.volume.channels; ++c) s.volume.push_back(info.volume.values[c]);
    return s;
}

class PulseWatch final : public PlaybackVolumes::Watch {
public:
    PulseWatch(std::shared_ptr<Connection> conn, std::function<void(std::uint32_t)> appeared)
        : conn_(std::move(conn)), appeared_(std::move(appeared)) {}
    // The handler captures this, so it is taken off before appeared_ and conn_ are destroyed.
    ~PulseWatch() override { conn_->unsubscribe(); }
    Result<void> start() {
        return conn_->subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                [this](pa_subscription_event_type_t type, std::uint32_t index) {
                                    // Facility and kind of event share one word and are masked
                                    // apart: 0x02 is a new sink input, 0x12 a change to one, which
                                    // is passed over.
                                    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
                                        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
                                        appeared_(index);
                                });
    }

private:
    std::shared_ptr<Connection> conn_;
    std::function<void(std::uint32_t)> appeared_;
};

}  // namespace

Result<std::vector<PlaybackStream>> PulsePlaybackVolumes::streams() {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    auto& c = **conn;
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<PlaybackStream> streams;
    } q{c.loop, {}};
    MainloopLock lk(c.loop);
    auto* op = pa_context_get_sink_input_info_list(
        c.ctx,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            // eol is 0 for each stream and non-zero at the end of the list or on failure; only
            // then is the waiting thread woken.
            if (eol == 0 && info) {
                if (!ours(*info) && info->has_volume) q->streams.push_back(stream_of(*info));
            } else {
                pa_threaded_mainloop_signal(q->loop, 0);
            }
        },
        &q);
    if (!op) return Error("查询 PulseAudio 播放流失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    return std::move(q.streams);
}

Result<void> PulsePlaybackVolumes::set_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) {
    // Checked before the count is narrowed to 8 bits and the fixed array in pa_cvolume is filled.
    if (volume.empty() || volume.size() > PA_CHANNELS_MAX) return Error("音量声道数不对");
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    auto& c = **conn;
    pa_cvolume v{};
    v.channels = static_cast<std::uint8_t>(volume.size());
    for (std::size_t i = 0; i < volume.size(); ++i) v.values[i] = volume[i];
    struct Done {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } done{c.loop};
    // Declared after conn and done, so the loop is unlocked before either goes away.
    MainloopLock lk(c.loop);
    auto* op = pa_context_set_sink_input_volume(
        c.ctx, index, &v,
        [](pa_context*, int success, void* u) {
            auto* d = static_cast<Done*>(u);
            d->ok = success != 0;
            pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (!op) return Error("设置播放流音量失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    if (!done.ok) return Error::format("设置播放流 {} 的音量失败(可能已结束)", index);
    return {};
}

Result<std::unique_ptr<PlaybackVolumes::Watch>> PulsePlaybackVolumes::watch_new(
    std::function<void(std::uint32_t)> appeared) {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    // The subscription keeps this object's address, which stays the same when the unique_ptr is
    // moved out; a failed start destroys the watch here.
    auto watch = std::make_unique<PulseWatch>(std::move(*conn), std::move(appeared));
    if (auto started = watch->start(); !started) return std::move(started).error();
    return std::unique_ptr<Watch>(std::move(watch));
}

}  // namespace dictova::platform::pulse
