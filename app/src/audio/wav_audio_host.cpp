/*
 * Plays a parsed WAV through the input-device interface. The host hands out a device, the device
 * builds a stream, and the stream's `play` starts a thread that cuts the data into blocks, decodes
 * each one and passes it to the callback. Host, devices and streams share one `Shared` block, so a
 * stream may outlive its host. A stream that reaches the end raises `played` there, which
 * `wait_played` watches.
 */
#include "audio/wav_audio_host.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace dictova::audio {

using voxlet_core::Error;
using voxlet_core::Result;

struct WavAudioHost::Shared {
    Wav wav;
    Options options;
    // Guards `played` alone: `wav` and `options` are set in the host's constructor, before a
    // stream can exist, and are read without a lock.
    std::mutex mu;
    std::condition_variable cv;
    std::size_t played = 0;
};

namespace {

// Builds the value from shifted bytes, so the result does not depend on the host's byte order or
// on `p` being aligned. Floats are assembled in an unsigned integer of their size and then
// reinterpreted.
template <typename T>
T load_le(const std::uint8_t* p) {
    std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                            std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, T>>
        u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<decltype(u)>(static_cast<decltype(u)>(p[i]) << (8 * i));
    return std::bit_cast<T>(u);
}

// The samples of `bytes` in the type the stream announced for `format`.
template <typename T>
std::vector<T> decode(std::span<const std::uint8_t> bytes, WavSampleFormat format) {
    std::vector<T> out;
    if constexpr (std::is_same_v<T, std::int32_t>) {
        if (format == WavSampleFormat::I24) {
            out.reserve(bytes.size() / 3);
            for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
                // The three bytes go into the top of the word, which puts the sign bit in bit 31
                // and keeps full scale equal to 32-bit audio: FF FF FF (-1) becomes 0xFFFFFF00, or
                // -256.
                const std::uint32_t u = (std::uint32_t{bytes[i]} << 8) | (std::uint32_t{bytes[i + 1]} << 16) |
                                        (std::uint32_t{bytes[i + 2]} << 24);
                out.push_back(static_cast<std::int32_t>(u));
            }
            return out;
        }
    }
    out.reserve(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) out.push_back(load_le<T>(bytes.data() + i));
    return out;
}

// Recovers the sample type from whichever callback the variant holds, so `feed` can pick the
// matching `decode`.
template <typename F>
struct SampleOf;
template <typename T>
struct SampleOf<platform::DataFn<T>> {
    using type = T;
};

platform::SampleFormat device_format(WavSampleFormat f) {
    switch (f) {
        case WavSampleFormat::U8: return platform::SampleFormat::U8;
        case WavSampleFormat::I16: return platform::SampleFormat::I16;
        case WavSampleFormat::I24:
        case WavSampleFormat::I32: return platform::SampleFormat::I32;
        case WavSampleFormat::F32: return platform::SampleFormat::F32;
        case WavSampleFormat::F64: return platform::SampleFormat::F64;
    }
    return platform::SampleFormat::I16;
}

class WavStream : public platform::InputStream {
public:
    WavStream(std::shared_ptr<WavAudioHost::Shared> s, platform::DataCallback data)
        : s_(std::move(s)), data_(std::move(data)) {}

    // Sets the flag under the lock so a pacing wait cannot miss it, then waits for a callback in
    // progress to return. It must not run on the feeder thread, which cannot join itself.
    ~WavStream() override {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (feeder_.joinable()) feeder_.join();
    }

    Result<void> play() override {
        // `feeder_` stays joinable after the file ends, so a second `play` never restarts it.
        if (feeder_.joinable()) return voxlet_core::ok();
        feeder_ = std::thread([this] { feed(); });
        return voxlet_core::ok();
    }

private:
    void feed() {
        const auto& wav = s_->wav;
        const auto& opt = s_->options;
        // Frames per block: 16000 Hz at 10 ms gives 160. The minimum of 1 keeps the loop advancing
        // when the division rounds down to 0.
        const std::size_t per_callback =
            std::max<std::size_t>(1, static_cast<std::size_t>(wav.sample_rate) *
                                         static_cast<std::size_t>(opt.callback_period.count()) / 1000);
        const std::size_t frame = wav.frame_bytes();
        for (std::size_t at = 0; at < wav.frames(); at += per_callback) {
            {
                std::unique_lock lk(mu_);
                if (opt.pace > std::chrono::steady_clock::duration::zero()) {
                    cv_.wait_for(lk, opt.pace, [&] { return stopped_; });
                }
                // A stream stopped here leaves without raising `played`.
                if (stopped_) return;
            }
            const std::size_t n = std::min(per_callback, wav.frames() - at);
            const auto bytes = std::span<const std::uint8_t>(wav.data).subspan(at * frame, n * frame);
            // Runs outside `mu_`, so a stop can be requested meanwhile. The span points into a
            // local vector and is valid only during the call.
            std::visit(
                [&](auto& fn) {
                    using T = typename SampleOf<std::decay_t<decltype(fn)>>::type;
                    const auto samples = decode<T>(bytes, wav.format);
                    fn(std::span<const T>(samples));
                },
                data_);
        }
        {
            std::lock_guard lk(s_->mu);
            ++s_->played;
        }
        s_->cv.notify_all();
    }

    std::shared_ptr<WavAudioHost::Shared> s_;
    platform::DataCallback data_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread feeder_;
};

class WavDevice : public platform::InputDevice {
public:
    WavDevice(std::shared_ptr<WavAudioHost::Shared> s, platform::InputConfig config)
        : s_(std::move(s)), config_(config) {}

    Result<std::string> name() override { return s_->options.device_name; }
    Result<platform::InputConfig> default_input_config() override { return config_; }

    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputConfig& config,
                                                                      platform::DataCallback data,
                                                                      platform::ErrorFn) override {
        // The index test relies on the callback variant listing its types in the order of
        // `SampleFormat`. It ensures that `feed` decodes to the type announced for this file.
        if (config != config_ || data.index() != static_cast<std::size_t>(config_.format))
            return Error("WAV 输入只能按文件本身的格式打开");
        return std::unique_ptr<platform::InputStream>(std::make_unique<WavStream>(s_, std::move(data)));
    }

private:
    std::shared_ptr<WavAudioHost::Shared> s_;
    platform::InputConfig config_;
};

}  // namespace

WavAudioHost::WavAudioHost(Wav wav, Options options) : s_(std::make_shared<Shared>()) {
    s_->wav = std::move(wav);
    s_->options = std::move(options);
}

platform::InputConfig WavAudioHost::input_config() const {
    return {s_->wav.sample_rate, s_->wav.channels, device_format(s_->wav.format)};
}

Result<std::unique_ptr<platform::InputDevice>> WavAudioHost::default_input_device() {
    return std::unique_ptr<platform::InputDevice>(std::make_unique<WavDevice>(s_, input_config()));
}

bool WavAudioHost::wait_played(std::size_t count, std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(s_->mu);
    // `played` counts over all streams of this host and is never reset; the predicate also catches
    // streams that finished before the wait began.
    return s_->cv.wait_for(lk, limit, [&] { return s_->played >= count; });
}

}  // namespace dictova::audio
