// The audio system on Linux: the PulseAudio client library with its threaded main loop (PipeWire
// desktops serve the same API). The device is the server's default source; the stream records in
// the source's own sample format, so the server converts nothing.

#include "platform/pulse/audio_host.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/sample_layout.hpp"
#include "platform/pulse/stream.hpp"

#include <string>
#include <utility>

namespace dictova::platform::pulse {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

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
        return open_record_stream(conn_, source_, *mapping, stream_sample, std::move(data), std::move(error));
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
