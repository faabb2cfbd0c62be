// The audio system on Linux: the PulseAudio client library with its threaded main loop (PipeWire
// desktops serve the same API). The device is the server's default source; the stream records in
// the source's own sample format, so the server converts nothing.

#include "platform/pulse/audio_host.hpp"

#include "platform/pulse/connection.hpp"
#include "platform/pulse/device_watch.hpp"
#include "platform/pulse/sample_layout.hpp"
#include "platform/pulse/stream.hpp"

#include <string>
#include <utility>

namespace dictova::platform::pulse {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

// A source as the server described it when asked. default_input_config reports that sample layout
// and build_input_stream accepts no other, so pass the config on unchanged.
class PulseDevice final : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> conn, std::string source, std::string description, pa_sample_spec sample)
        : conn_(std::move(conn)), source_(std::move(source)), description_(std::move(description)), sample_(sample) {}

    // Falls back from the description to the server's source name, and fails only when both are
    // empty.
    Result<std::string> name() override {
        if (!description_.empty()) return description_;
        if (!source_.empty()) return source_;
        return Error("输入设备没有名称");
    }

    Result<InputConfig> default_input_config() override {
        // map_format yields nothing for a sample format it has no mapping for. Zero channels or a
        // zero rate are refused too, so a returned config passes the checks in build_input_stream.
        const auto mapping = map_format(sample_.format);
        if (!mapping || sample_.channels == 0 || sample_.rate == 0) {
            return Error::format("不支持的输入格式:{}", sample_text());
        }
        return InputConfig{sample_.rate, sample_.channels, mapping->format};
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                            ErrorFn error) override {
        const auto mapping = map_format(sample_.format);
        // Rate, channels and format must equal the source's own: 44100 Hz asked of a 48000 Hz
        // source fails. The callback variant must also hold the alternative whose index is the
        // format's number, which ties the callback's type to the config.
        if (!mapping || config.format != mapping->format || config.sample_rate != sample_.rate ||
            config.channels != sample_.channels || data.index() != static_cast<std::size_t>(config.format)) {
            return Error::format("输入设备不支持该配置:{}", sample_text());
        }
        // Rate and channels stay as the source has them; only the sample format is replaced, by
        // the one the mapping names for the stream.
        pa_sample_spec stream_sample = sample_;
        stream_sample.format = mapping->stream_format;
        return open_record_stream(conn_, source_, *mapping, stream_sample, std::move(data), std::move(error));
    }

private:
    std::string sample_text() const {
        char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
        // The call returns a pointer into the local buffer; the std::string return type copies the
        // text before the buffer goes away.
        return pa_sample_spec_snprint(text, sizeof text, &sample_);
    }

    // Keeps the event thread running while the device exists; build_input_stream hands a share on
    // for the stream.
    std::shared_ptr<Connection> conn_;
    std::string source_;
    std::string description_;
    pa_sample_spec sample_;
};

}  // namespace

namespace {

// One source as the server describes it.
struct SourceFacts {
    bool found = false;
    std::string name, description;
    pa_sample_spec sample{};
    bool monitor = false;
};

// The values follow the field order of SourceFacts, so both must change together. Null texts
// become empty strings. A source that monitors no output has PA_INVALID_INDEX as its
// monitor_of_sink.
SourceFacts facts_of(const pa_source_info& info) {
    return {true, info.name ? info.name : "", info.description ? info.description : "", info.sample_spec,
            info.monitor_of_sink != PA_INVALID_INDEX};
}

// Call with the main loop's lock held, as for source_by_name. The callback fills q on the event
// thread while wait_for sleeps until the operation is over, so q can live on this stack. The name
// stays empty when the server reports none.
Result<std::string> default_source_name(Connection& c) {
    struct Query {
        pa_threaded_mainloop* loop;
        std::string name;
    } q{c.loop, {}};
    auto* op = pa_context_get_server_info(
        c.ctx,
        [](pa_context*, const pa_server_info* info, void* u) {
            auto* q = static_cast<Query*>(u);
            if (info && info->default_source_name) q->name = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!op) return Error("查询 PulseAudio 服务失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    return q.name;
}

Result<SourceFacts> source_by_name(Connection& c, const std::string& name) {
    struct Query {
        pa_threaded_mainloop* loop;
        SourceFacts facts;
    } q{c.loop, {}};
    auto* op = pa_context_get_source_info_by_name(
        c.ctx, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            // A source that exists brings a call with eol 0, then one with eol 1; an unknown name
            // brings only a negative eol and leaves found false. Signalling on both calls is
            // harmless, as wait_for checks the operation's state again.
            if (eol == 0 && info) q->facts = facts_of(*info);
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!op) return Error("查询 PulseAudio 服务失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    return q.facts;
}

// The device for `name`; nothing when the server has no such source, or only a monitor of an
// output by that name: that records what the computer plays, not the user.
Result<std::unique_ptr<InputDevice>> device_named(std::shared_ptr<Connection> conn, const std::string& name) {
    if (name.empty()) return std::unique_ptr<InputDevice>();
    auto facts = source_by_name(*conn, name);
    if (!facts) return std::move(facts).error();
    if (!facts->found || facts->monitor) return std::unique_ptr<InputDevice>();
    return std::unique_ptr<InputDevice>(std::make_unique<PulseDevice>(
        std::move(conn), std::move(facts->name), std::move(facts->description), facts->sample));
}

}  // namespace

Result<std::unique_ptr<InputDevice>> PulseAudioHost::default_input_device() {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    // Declared after conn and so released before it: if conn is the last owner, ~Connection stops
    // the event thread, which must not be done with the lock held.
    MainloopLock lk((*conn)->loop);
    auto name = default_source_name(**conn);
    if (!name) return std::move(name).error();
    // With no microphone the server falls back to the monitor of an output: no input device then.
    return device_named(*conn, *name);
}

Result<std::unique_ptr<InputDevice>> PulseAudioHost::input_device(std::string_view id) {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    MainloopLock lk((*conn)->loop);
    return device_named(*conn, std::string(id));
}

Result<std::vector<InputDeviceInfo>> PulseAudioHost::input_devices() {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error();
    auto& c = **conn;
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<InputDeviceInfo> devices;
    } q{c.loop, {}};
    MainloopLock lk(c.loop);
    auto* op = pa_context_get_source_info_list(
        c.ctx,
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            if (eol == 0 && info) {
                const auto facts = facts_of(*info);
                // Monitors and unnamed sources are left out, as device_named would refuse them. A
                // source "mic0" without a description is listed with "mic0" as both name and
                // description.
                if (!facts.monitor && !facts.name.empty())
                    q->devices.push_back({facts.name, facts.description.empty() ? facts.name : facts.description});
            } else {
                pa_threaded_mainloop_signal(q->loop, 0);
            }
        },
        &q);
    if (!op) return Error("查询 PulseAudio 服务失败", {pa_error_text(c.ctx)});
    c.wait_for(op);
    return std::move(q.devices);
}

Result<std::unique_ptr<DeviceWatch>> PulseAudioHost::watch_input_devices(std::function<void()> changed) {
    return PulseDeviceWatch::start(std::move(changed));
}

}  // namespace dictova::platform::pulse
