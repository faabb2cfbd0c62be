#include "platform/pulse/stream.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace dictova::platform::pulse {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

static_assert(std::endian::native == std::endian::little, "the stream layouts assume a little-endian host");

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

}  // namespace

Result<std::unique_ptr<InputStream>> open_record_stream(std::shared_ptr<Connection> conn, std::string source,
                                                        FormatMapping mapping, const pa_sample_spec& sample,
                                                        DataCallback data, ErrorFn error) {
    auto stream = std::make_unique<PulseStream>(std::move(conn), std::move(source), mapping, sample, std::move(data),
                                                std::move(error));
    if (auto connected = stream->connect(sample); !connected) return std::move(connected).error();
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace dictova::platform::pulse
