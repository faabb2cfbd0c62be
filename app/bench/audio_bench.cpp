// The whole audio callback (convert, resample, chunk, try_send) per 10 ms device buffer, and its
// cost as a fraction of the buffer's real-time length ("rt_fraction"; the goal is under 1 %).
#include "audio/capture.hpp"
#include "support/manual_audio_host.hpp"
#include "voxlet_core/log.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace {

using dictova::audio::Capture;
using dictova::audio::Pcm;
using dictova::platform::InputConfig;
using dictova::platform::SampleFormat;
using dictova::test_support::ManualAudioHost;

// Samples are interleaved: each frame's value is pushed once per channel, so the result holds
// frames × channels entries. Integer formats are scaled to half of full range, peaking near 16383.
template <typename T>
std::vector<T> tone(const InputConfig& config, std::size_t frames) {
    std::vector<T> out;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / config.sample_rate);
        for (std::uint16_t ch = 0; ch < config.channels; ++ch) {
            if constexpr (std::is_floating_point_v<T>) out.push_back(static_cast<T>(v));
            else out.push_back(static_cast<T>(v * 32767));
        }
    }
    return out;
}

template <typename T>
void callback_path(benchmark::State& state, InputConfig config) {
    // 480 frames at 48 kHz, 441 at 44.1 kHz; either way about 160 samples after resampling to 16
    // kHz.
    const std::size_t frames = config.sample_rate / 100;  // 10 ms
    const auto buffer = tone<T>(config, frames);
    ManualAudioHost::Script script;
    script.config = config;
    ManualAudioHost host(script);
    // Log lines are discarded, so printing them does not count towards the measured time.
    voxlet_core::log::set_sink([](voxlet_core::log::Stream, std::string_view) {}, false);

    // This sender outlives every capture: each one gets a copy, so stopping a capture does not
    // close the channel for the next.
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    std::optional<Capture> capture;
    auto restart = [&] {
        // Stopping moves the capture out but leaves the optional engaged; the reset below empties
        // it, so after a failed start nothing is stopped twice.
        if (capture) (void)Capture::stop(std::move(*capture));
        capture.reset();
        auto started = Capture::start(host, tx);
        if (!started) state.SkipWithError(started.error().chain().c_str());
        else capture.emplace(std::move(*started));
    };
    restart();

    std::size_t in_recording = 0;
    for (auto _ : state) {
        host.deliver<T>(buffer);
        // The consumer keeps up, as the recognition task does.
        while (rx.try_recv()) {}
        // Recordings end within 300 s; beyond that the buffer would grow, which no recording does.
        if (++in_recording == 29'000) {
            // 29,000 buffers of 10 ms are 290 s of audio. The stop and the new start, which
            // reserves a whole recording's memory, stay outside the timing.
            state.PauseTiming();
            restart();
            in_recording = 0;
            state.ResumeTiming();
        }
    }
    // Inverting the rate gives measured time divided by audio time: 1,000 iterations are 10 s of
    // audio, so 0.05 s spent on them reads 0.005, or 0.5 %.
    state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (capture) (void)Capture::stop(std::move(*capture));
}

void BM_Callback_48kHz_Stereo_F32_10ms(benchmark::State& state) {
    // The template type has to match the sample format, from which the capture picks its data
    // callback.
    callback_path<float>(state, InputConfig{48'000, 2, SampleFormat::F32});
}
void BM_Callback_44_1kHz_Mono_I16_10ms(benchmark::State& state) {
    callback_path<std::int16_t>(state, InputConfig{44'100, 1, SampleFormat::I16});
}

BENCHMARK(BM_Callback_48kHz_Stereo_F32_10ms);
BENCHMARK(BM_Callback_44_1kHz_Mono_I16_10ms);

}  // namespace
