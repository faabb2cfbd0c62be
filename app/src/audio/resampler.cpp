#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>

namespace dictova::audio {
namespace {

std::int16_t to_pcm(float v) {
    // NaN from a float device would make the integer conversion undefined; it is silence here.
    if (std::isnan(v)) v = 0.0f;
    return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace

Resampler::Resampler(std::uint32_t sample_rate, std::uint16_t channels)
    : step(static_cast<double>(sample_rate) / static_cast<double>(kPcmRate)),
      channels(std::max<std::uint16_t>(channels, 1)) {}

std::vector<std::int16_t> Resampler::push(std::span<const float> samples) {
    std::vector<std::int16_t> out;
    // A rate of 0 would never advance the position.
    if (samples.size() < channels || step <= 0.0) return out;

    const std::uint64_t frames = samples.size() / channels;
    const std::uint64_t c = consumed;
    const std::uint64_t end = c + frames;  // one past the block's last frame
    const float divisor = static_cast<float>(channels);
    auto mono = [&](std::uint64_t i) {
        const float* frame = samples.data() + i * channels;
        float sum = 0.0f;
        for (std::uint16_t ch = 0; ch < channels; ++ch) sum += frame[ch];
        return sum / divisor;
    };
    // The frame at absolute index k, if it has arrived and is still known.
    auto frame_at = [&](std::uint64_t k) -> std::optional<float> {
        if (c > 0 && k == c - 1) return last;
        if (k >= c && k < end) return mono(k - c);
        return std::nullopt;
    };

    // One output per step of `pos` through the frames known now (the previous block's last one too).
    const double span_left = static_cast<double>(end) - pos;
    if (span_left > 0.0) out.reserve(static_cast<std::size_t>(span_left / step) + 2);

    for (;;) {
        const double floor_pos = std::floor(pos);
        const auto k = static_cast<std::uint64_t>(floor_pos);
        const double t = pos - floor_pos;
        float value;
        if (t == 0.0) {
            const auto s = frame_at(k);
            if (!s) break;
            value = *s;
        } else {
            const auto s0 = frame_at(k);
            if (!s0) break;
            const auto s1 = frame_at(k + 1);
            if (!s1) break;
            value = *s0 + (*s1 - *s0) * static_cast<float>(t);
        }
        out.push_back(to_pcm(value));
        pos += step;
    }

    last = mono(frames - 1);
    consumed = end;
    return out;
}

}  // namespace dictova::audio
