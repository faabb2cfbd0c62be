#include "audio/capture.hpp"

#include "audio/resampler.hpp"
#include "audio/sample_convert.hpp"
#include "voxlet_core/log.hpp"

#include <algorithm>
#include <utility>

namespace dictova::audio {

namespace log = voxlet_core::log;
using platform::SampleFormat;
using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::TrySend;

namespace {

// Reserved up front so the audio thread never copies megabytes under the lock to grow the buffer;
// pages are only touched as audio arrives.
constexpr std::size_t kReservedRecordingBytes = static_cast<std::size_t>(kRecordingLimit.count()) * kPcmRate * 2;

const char* refusal_reason(TrySend result) { return result == TrySend::Full ? "通道已满" : "通道已关闭"; }

// What the data callback owns: its references to the shared buffers, its resampler and its clone
// of the sending end.
struct CallbackState {
    Resampler resampler;  // only the callback touches it
    std::shared_ptr<Locked<Pcm>> recording;
    std::shared_ptr<Locked<Chunker>> chunker;
    PcmSender pcm_tx;
    // Reused for every buffer; the audio system calls the data callback one buffer at a time.
    std::vector<float> floats;

    CallbackState(const platform::InputConfig& config, std::shared_ptr<Locked<Pcm>> recording_,
                  std::shared_ptr<Locked<Chunker>> chunker_, PcmSender pcm_tx_)
        : resampler(config.sample_rate, config.channels),
          recording(std::move(recording_)),
          chunker(std::move(chunker_)),
          pcm_tx(std::move(pcm_tx_)) {
        // A second of audio: more than any device buffer, so the first callbacks do not grow it.
        floats.reserve(std::size_t{config.sample_rate} * std::max<std::size_t>(config.channels, 1));
    }

    template <typename T>
    void on_data(std::span<const T> samples) {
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
        {
            std::lock_guard lk(recording->mu);
            recording->value.insert(recording->value.end(), bytes.begin(), bytes.end());
        }
        std::lock_guard lk(chunker->mu);
        for (auto& block : chunker->value.push(bytes)) {
            const auto result = pcm_tx.try_send(std::move(block));
            if (result != TrySend::Ok) {
                log::err("[audio] pcm_tx 已满/已关闭,丢弃一包 100ms PCM:{}", refusal_reason(result));
            }
        }
    }
};

template <typename T>
platform::DataCallback callback_for(std::shared_ptr<CallbackState> state) {
    return platform::DataFn<T>([state = std::move(state)](std::span<const T> samples) { state->on_data(samples); });
}

platform::DataCallback data_callback(SampleFormat format, std::shared_ptr<CallbackState> state) {
    switch (format) {
        case SampleFormat::I8: return callback_for<std::int8_t>(std::move(state));
        case SampleFormat::I16: return callback_for<std::int16_t>(std::move(state));
        case SampleFormat::I32: return callback_for<std::int32_t>(std::move(state));
        case SampleFormat::I64: return callback_for<std::int64_t>(std::move(state));
        case SampleFormat::U8: return callback_for<std::uint8_t>(std::move(state));
        case SampleFormat::U16: return callback_for<std::uint16_t>(std::move(state));
        case SampleFormat::U32: return callback_for<std::uint32_t>(std::move(state));
        case SampleFormat::U64: return callback_for<std::uint64_t>(std::move(state));
        case SampleFormat::F32: return callback_for<float>(std::move(state));
        case SampleFormat::F64: return callback_for<double>(std::move(state));
    }
    return callback_for<float>(std::move(state));
}

}  // namespace

Capture::Capture(std::shared_ptr<Locked<Pcm>> recording_, std::shared_ptr<Locked<Chunker>> chunker_, PcmSender pcm_tx_,
                 std::unique_ptr<platform::InputStream> stream_)
    : recording(std::move(recording_)),
      chunker(std::move(chunker_)),
      pcm_tx(std::move(pcm_tx_)),
      stream(std::move(stream_)) {}

Result<Capture> Capture::start(platform::AudioHost& host, PcmSender pcm_tx) {
    constexpr const char* kNoDevice = "找不到默认麦克风输入设备";
    auto device = host.default_input_device();
    if (!device) return std::move(device).error().context(kNoDevice);
    if (!*device) return Error(kNoDevice);

    auto config = (*device)->default_input_config();
    if (!config) return std::move(config).error();

    auto name = (*device)->name();
    log::out("[audio] 默认输入设备:{},原生配置 {}Hz / {} 声道 / {}", name ? *name : std::string("<未知>"),
             config->sample_rate, config->channels, platform::format_name(config->format));

    auto recording = std::make_shared<Locked<Pcm>>();
    recording->value.reserve(kReservedRecordingBytes);
    auto chunker = std::make_shared<Locked<Chunker>>();
    auto state = std::make_shared<CallbackState>(*config, recording, chunker, pcm_tx);

    auto stream =
        (*device)->build_input_stream(*config, data_callback(config->format, std::move(state)),
                                      [](const std::string& what) { log::err("[audio] 输入流错误:{}", what); });
    if (!stream) return std::move(stream).error();
    if (auto played = (*stream)->play(); !played) return std::move(played).error();

    return Capture(std::move(recording), std::move(chunker), std::move(pcm_tx), std::move(*stream));
}

Pcm Capture::stop(Capture capture) {
    if (!capture.chunker) return {};  // moved from

    // With the stream gone no callback runs any more, and its clone of the sender is released.
    capture.stream.reset();

    Pcm tail;
    {
        std::lock_guard lk(capture.chunker->mu);
        tail = capture.chunker->value.take_remainder();
    }
    if (!tail.empty()) {
        const auto result = capture.pcm_tx.try_send(std::move(tail));
        if (result != TrySend::Ok) {
            log::err("[audio] stop() 冲刷尾包失败(通道已满/已关闭),丢弃最后这一小段 PCM:{}", refusal_reason(result));
        }
    }

    Pcm whole;
    if (capture.recording.use_count() == 1) {
        whole = std::move(capture.recording->value);
    } else {
        std::lock_guard lk(capture.recording->mu);
        whole = capture.recording->value;
    }

    // The last sender of the capture side: the reader sees the end of the audio after the tail.
    capture.chunker.reset();
    capture.pcm_tx.reset();
    return whole;
}

}  // namespace dictova::audio
