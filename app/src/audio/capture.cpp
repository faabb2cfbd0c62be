#include "audio/capture.hpp"

#include "audio/chunker.hpp"
#include "audio/data_callback.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_convert.hpp"
#include "voxlet_core/log.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace dictova::audio {

namespace log = voxlet_core::log;
using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::TrySend;

namespace {

// Reserved up front so the audio thread never copies megabytes to grow the buffer; pages are only
// touched as audio arrives.
constexpr std::size_t kReservedRecordingBytes = static_cast<std::size_t>(kRecordingLimit.count()) * kPcmRate * 2;

const char* refusal_reason(TrySend result) { return result == TrySend::Full ? "通道已满" : "通道已关闭"; }

}  // namespace

// What the data callback owns with the capture: the resampler, the recording, the block cutter and
// the sending end. Before `record` and after the stream is gone only the capture's thread touches
// it; in between only the data callback does.
struct Capture::Recorder {
    Resampler resampler;
    Pcm recording;
    Chunker chunker;
    PcmSender pcm_tx;  // empty until the recording starts
    // Reused for every buffer; the audio system calls the data callback one buffer at a time.
    std::vector<float> floats;
    // Audio reaches us in bursts (device blocks, server buffers); the first sample was captured no
    // later than any arrival less the audio up to it.
    static constexpr auto kNone = std::chrono::steady_clock::duration::max().count();
    std::atomic<std::chrono::steady_clock::rep> first_sample_bound{kNone};
    std::uint64_t frames_in = 0;
    std::uint32_t rate;
    std::size_t channels;

    explicit Recorder(const platform::InputConfig& config)
        : resampler(config.sample_rate, config.channels),
          rate(std::max<std::uint32_t>(config.sample_rate, 1)),
          channels(std::max<std::size_t>(config.channels, 1)) {
        // A second of audio: more than any device buffer, so the first callbacks do not grow it.
        floats.reserve(std::size_t{config.sample_rate} * std::max<std::size_t>(config.channels, 1));
        recording.reserve(kReservedRecordingBytes);
    }

    template <typename T>
    void on_data(std::span<const T> samples) {
        if (!pcm_tx) return;  // a stream that delivers while paused: not the user's recording
        frames_in += samples.size() / channels;
        const auto heard = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(frames_in) / rate));
        const auto bound = (std::chrono::steady_clock::now() - heard).time_since_epoch().count();
        if (bound < first_sample_bound.load(std::memory_order_relaxed)) {
            first_sample_bound.store(bound, std::memory_order_relaxed);
        }
        floats.resize(samples.size());
        std::transform(samples.begin(), samples.end(), floats.begin(), [](T x) { return to_float(x); });

        const auto pcm16 = resampler.push(floats);
        if (pcm16.empty()) return;

        Pcm bytes(pcm16.size() * 2);
        for (std::size_t i = 0; i < pcm16.size(); ++i) {
            const auto v = static_cast<std::uint16_t>(pcm16[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        recording.insert(recording.end(), bytes.begin(), bytes.end());
        for (auto& block : chunker.push(bytes)) {
            const auto result = pcm_tx.try_send(std::move(block));
            if (result != TrySend::Ok) {
                log::err("[audio] pcm_tx 已满/已关闭,丢弃一包 100ms PCM:{}", refusal_reason(result));
            }
        }
    }
};

Capture::Capture(std::shared_ptr<Recorder> recorder_, std::unique_ptr<platform::InputStream> stream_)
    : recorder(std::move(recorder_)), stream(std::move(stream_)) {}

Result<Capture> Capture::prepare(platform::AudioHost& host) {
    constexpr const char* kNoDevice = "找不到默认麦克风输入设备";
    auto device = host.default_input_device();
    if (!device) return std::move(device).error().context(kNoDevice);
    if (!*device) return Error(kNoDevice);

    auto config = (*device)->default_input_config();
    if (!config) return std::move(config).error();

    auto name = (*device)->name();
    log::out("[audio] 默认输入设备:{},原生配置 {}Hz / {} 声道 / {}", name ? *name : std::string("<未知>"),
             config->sample_rate, config->channels, platform::format_name(config->format));

    auto recorder = std::make_shared<Recorder>(*config);
    auto stream =
        (*device)->build_input_stream(*config, data_callback(config->format, recorder),
                                      [](const std::string& what) { log::err("[audio] 输入流错误:{}", what); });
    if (!stream) return std::move(stream).error();
    return Capture(std::move(recorder), std::move(*stream));
}

Result<Capture> Capture::start(platform::AudioHost& host, PcmSender pcm_tx) {
    auto capture = prepare(host);
    if (!capture) return capture;
    if (auto recording = capture->record(std::move(pcm_tx)); !recording) return std::move(recording).error();
    return capture;
}

Result<void> Capture::record(PcmSender pcm_tx) {
    // Handed over before the stream runs: the audio system starts its callbacks after play.
    recorder->pcm_tx = std::move(pcm_tx);
    if (auto played = stream->play(); !played) {
        recorder->pcm_tx.reset();
        return std::move(played).error();
    }
    return {};
}

bool Capture::usable() const { return stream && stream->current(); }

std::optional<std::chrono::steady_clock::time_point> Capture::first_sample_at() const {
    const auto bound = recorder ? recorder->first_sample_bound.load(std::memory_order_relaxed) : Recorder::kNone;
    if (bound == Recorder::kNone) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(bound));
}

Pcm Capture::stop(Capture capture) {
    if (!capture.recorder) return {};  // moved from

    // With the stream gone no callback runs any more, and its hold on the recorder is released.
    capture.stream.reset();
    auto& recorder = *capture.recorder;

    Pcm tail = recorder.chunker.take_remainder();
    if (!tail.empty()) {
        const auto result = recorder.pcm_tx.try_send(std::move(tail));
        if (result != TrySend::Ok) {
            log::err("[audio] stop() 冲刷尾包失败(通道已满/已关闭),丢弃最后这一小段 PCM:{}", refusal_reason(result));
        }
    }
    Pcm whole = std::move(recorder.recording);

    // The last sender of the capture side: the reader sees the end of the audio after the tail.
    recorder.pcm_tx.reset();
    capture.recorder.reset();
    return whole;
}

}  // namespace dictova::audio
