// The audio system on Linux: the PulseAudio client library with its threaded main loop (PipeWire
// desktops serve the same API). The device is the server's default source; the stream records in
// the source's own sample format, so the server converts nothing.

#include "platform/pulse/audio_host.hpp"
#include "platform/pulse/sample_layout.hpp"

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace dictova::platform::pulse {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

static_assert(std::endian::native == std::endian::little, "the stream layouts assume a little-endian host");

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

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
    static Result<std::shared_ptr<Connection>> open() {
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

    ~Connection() {
        if (started) pa_threaded_mainloop_stop(loop);
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // Waits, with the lock held, until the operation has finished or was cancelled by a failing
    // connection (every context state change wakes the waiter too).
    void wait_for(pa_operation* op) const {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

private:
    Connection() = default;
    static void on_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    bool started = false;
};

template <typename T>
struct ElementOf;
template <typename T>
struct ElementOf<DataFn<T>> {
    using type = T;
};

class PulseStream final : public InputStream {
public:
    PulseStream(std::shared_ptr<Connection> conn, std::string source, FormatMapping mapping,
                const pa_sample_spec& sample, DataCallback data, ErrorFn error)
        : conn_(std::move(conn)),
          source_(std::move(source)),
          mapping_(mapping),
          frame_bytes_(pa_frame_size(&sample)),
          data_(std::move(data)),
          error_(std::move(error)) {}

    ~PulseStream() override {
        if (!stream_) return;
        MainloopLock lk(conn_->loop);
        pa_context_set_subscribe_callback(conn_->ctx, nullptr, nullptr);
        if (default_query_) {
            if (pa_operation_get_state(default_query_) == PA_OPERATION_RUNNING) pa_operation_cancel(default_query_);
            pa_operation_unref(default_query_);
        }
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Connects a paused record stream to the source; returns once the server has set it up. A
    // paused stream is handed no audio, and the desktop shows no microphone in use for it.
    Result<void> connect(const pa_sample_spec& sample) {
        MainloopLock lk(conn_->loop);
        stream_ = pa_stream_new(conn_->ctx, "听写录音", &sample, nullptr);
        if (!stream_) return Error("创建录音流失败", {pa_error_text(conn_->ctx)});
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

        // Left to itself the server hands a record stream its audio in 2-second pieces; ask for
        // 10 ms buffers, as a device's default buffer size would give.
        const std::size_t fragment = pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(fragment);
        staging_.resize(4 * fragment + frame_bytes_);
        if (mapping_.unpack == Unpack::S24LE || mapping_.unpack == Unpack::S24BE) widened_.reserve(4 * fragment);

        // Not moved to another source when this one goes away: the recording belongs to the device
        // it started on, and its loss ends the audio.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
            return Error("连接录音流失败", {pa_error_text(conn_->ctx)});
        }
        // Another default device makes this stream stale before it has recorded anything.
        pa_context_set_subscribe_callback(conn_->ctx, &PulseStream::on_server_event, this);
        if (auto* op = pa_context_subscribe(conn_->ctx, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(state)) return Error("连接录音流失败", {pa_error_text(conn_->ctx)});
            pa_threaded_mainloop_wait(conn_->loop);
        }
    }

    Result<void> play() override {
        MainloopLock lk(conn_->loop);
        struct Outcome {
            pa_threaded_mainloop* loop;
            bool ok;
        } outcome{conn_->loop, false};
        // Whatever the server may still hold for the stream is from before the tap; the commands
        // run in order, so the flush is done before the stream runs.
        if (auto* flushed = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(flushed);
        auto* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* u) {
                auto* o = static_cast<Outcome*>(u);
                o->ok = success != 0;
                pa_threaded_mainloop_signal(o->loop, 0);
            },
            &outcome);
        if (!op) return Error("启动录音流失败", {pa_error_text(conn_->ctx)});
        conn_->wait_for(op);
        if (!outcome.ok || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return Error("启动录音流失败", {pa_error_text(conn_->ctx)});
        }
        streaming_ = true;
        return {};
    }

    bool current() const override { return !stale_.load(std::memory_order_acquire); }

private:
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->stale_.store(true, std::memory_order_release);
        // A failing connection fails its streams too, so this one place sees the source going away
        // (the server kills the stream) and the server going away alike; reported once.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->streaming_ && !self->reported_) {
            self->reported_ = true;
            self->error_(fmt::format("录音流已中断:{}", pa_error_text(self->conn_->ctx)));
        }
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
    }

    static void on_server_event(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* u) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        auto* self = static_cast<PulseStream*>(u);
        if (self->default_query_) {
            if (pa_operation_get_state(self->default_query_) == PA_OPERATION_RUNNING)
                pa_operation_cancel(self->default_query_);
            pa_operation_unref(self->default_query_);
        }
        self->default_query_ = pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* info, void* u) {
                auto* self = static_cast<PulseStream*>(u);
                if (info && (!info->default_source_name || self->source_ != info->default_source_name)) {
                    self->stale_.store(true, std::memory_order_release);
                }
            },
            self);
    }

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            // No data with a length is a hole: audio the server lost; there is nothing to hand on.
            if (data) self->deliver(static_cast<const std::byte*>(data), n);
            pa_stream_drop(s);
        }
    }

    // Hands on whole frames only, copied into our own aligned buffer; a partial frame waits for
    // the next read.
    void deliver(const std::byte* data, std::size_t n) {
        const std::size_t have = carried_ + n;
        if (staging_.size() < have) staging_.resize(have);  // only for a piece larger than any before
        std::memcpy(staging_.data() + carried_, data, n);
        const std::size_t whole = have / frame_bytes_ * frame_bytes_;
        if (whole > 0) emit(staging_.data(), whole);
        carried_ = have - whole;
        if (carried_ > 0) std::memmove(staging_.data(), staging_.data() + whole, carried_);
    }

    void emit(std::byte* bytes, std::size_t n) {
        const auto samples = unpack(mapping_.unpack, std::span<std::byte>(bytes, n), widened_);
        call(samples.data(), samples.size());
    }

    void call(const void* samples, std::size_t n) {
        std::visit(
            [&](auto& fn) {
                using T = typename ElementOf<std::decay_t<decltype(fn)>>::type;
                fn(std::span<const T>(static_cast<const T*>(samples), n / sizeof(T)));
            },
            data_);
    }

    std::shared_ptr<Connection> conn_;
    std::string source_;
    FormatMapping mapping_;
    std::size_t frame_bytes_;
    DataCallback data_;
    ErrorFn error_;
    pa_stream* stream_ = nullptr;
    bool streaming_ = false;
    bool reported_ = false;
    std::atomic<bool> stale_{false};
    pa_operation* default_query_ = nullptr;
    std::vector<std::byte> staging_;
    std::size_t carried_ = 0;
    std::vector<std::int32_t> widened_;
};

class PulseDevice final : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> conn, std::string source, std::string description, pa_sample_spec sample)
        : conn_(std::move(conn)), source_(std::move(source)), description_(std::move(description)), sample_(sample) {}

    Result<std::string> name() override {
        if (!description_.empty()) return description_;
        if (!source_.empty()) return source_;
        return Error("输入设备没有名称");
    }

    Result<InputConfig> default_input_config() override {
        const auto mapping = map_format(sample_.format);
        if (!mapping || sample_.channels == 0 || sample_.rate == 0) {
            return Error::format("不支持的输入格式:{}", sample_text());
        }
        return InputConfig{sample_.rate, sample_.channels, mapping->format};
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                            ErrorFn error) override {
        const auto mapping = map_format(sample_.format);
        if (!mapping || config.format != mapping->format || config.sample_rate != sample_.rate ||
            config.channels != sample_.channels || data.index() != static_cast<std::size_t>(config.format)) {
            return Error::format("输入设备不支持该配置:{}", sample_text());
        }
        pa_sample_spec stream_sample = sample_;
        stream_sample.format = mapping->stream_format;
        auto stream =
            std::make_unique<PulseStream>(conn_, source_, *mapping, stream_sample, std::move(data), std::move(error));
        if (auto connected = stream->connect(stream_sample); !connected) return std::move(connected).error();
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::string sample_text() const {
        char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
        return pa_sample_spec_snprint(text, sizeof text, &sample_);
    }

    std::shared_ptr<Connection> conn_;
    std::string source_;
    std::string description_;
    pa_sample_spec sample_;
};

}  // namespace

Result<std::unique_ptr<InputDevice>> PulseAudioHost::default_input_device() {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    auto& c = **conn;

    struct Query {
        pa_threaded_mainloop* loop = nullptr;
        std::string default_source;
        bool found = false;
        std::string name, description;
        pa_sample_spec sample{};
        bool monitor = false;
    } q;
    q.loop = c.loop;

    MainloopLock lk(c.loop);
    auto* op = pa_context_get_server_info(
        c.ctx,
        [](pa_context*, const pa_server_info* info, void* u) {
            auto* q = static_cast<Query*>(u);
            if (info && info->default_source_name) q->default_source = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!op) return Error("查询 PulseAudio 服务失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    if (q.default_source.empty()) return std::unique_ptr<InputDevice>();

    op = pa_context_get_source_info_by_name(
        c.ctx, q.default_source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            if (eol == 0 && info) {
                q->found = true;
                q->name = info->name ? info->name : "";
                q->description = info->description ? info->description : "";
                q->sample = info->sample_spec;
                q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            }
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!op) return Error("查询 PulseAudio 服务失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    // With no microphone the server falls back to the monitor of an output: that records
    // what the computer plays, not the user, so it is no input device here.
    if (!q.found || q.monitor) return std::unique_ptr<InputDevice>();

    return std::unique_ptr<InputDevice>(
        std::make_unique<PulseDevice>(std::move(*conn), std::move(q.name), std::move(q.description), q.sample));
}

}  // namespace dictova::platform::pulse
