#pragma once
// Any device rate and channel count to 16 kHz mono signed 16-bit: mix down, linear interpolation,
// clamp, scale, truncate. State carries across blocks, so the output does not depend on how the
// device slices its input.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dictova::audio {

inline constexpr std::uint32_t kPcmRate = 16'000;

class Resampler {
public:
    Resampler(std::uint32_t sample_rate, std::uint16_t channels);

    // One block of interleaved samples in -1.0 … 1.0; returns the 16 kHz samples it completes.
    std::vector<std::int16_t> push(std::span<const float> samples);

private:
    std::optional<float> last;   // last mono frame of the previous block
    double step;                 // input frames per output sample
    double pos = 0.0;            // next output position, in input frames since the start
    std::uint64_t consumed = 0;  // input frames received in earlier blocks
    std::uint16_t channels;
};

}  // namespace dictova::audio
