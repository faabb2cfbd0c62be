#pragma once
// Device samples to 32-bit float in -1.0 … 1.0 (values beyond are clamped later, by the resampler).
// Integers become float first and are scaled after, so 32- and 64-bit values are rounded to float
// precision. Unsigned samples are offset to signed in integer arithmetic first, so an unsigned
// sample converts exactly like the signed sample it stands for.

#include <cstdint>

namespace dictova::audio {

constexpr float to_float(std::int8_t x) { return static_cast<float>(x) * 0x1p-7f; }
constexpr float to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
constexpr float to_float(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
constexpr float to_float(std::int64_t x) { return static_cast<float>(x) * 0x1p-63f; }

constexpr float to_float(std::uint8_t x) { return to_float(static_cast<std::int8_t>(x ^ 0x80u)); }
constexpr float to_float(std::uint16_t x) { return to_float(static_cast<std::int16_t>(x ^ 0x8000u)); }
constexpr float to_float(std::uint32_t x) { return to_float(static_cast<std::int32_t>(x ^ 0x8000'0000u)); }
constexpr float to_float(std::uint64_t x) { return to_float(static_cast<std::int64_t>(x ^ 0x8000'0000'0000'0000u)); }

constexpr float to_float(float x) { return x; }
constexpr float to_float(double x) { return static_cast<float>(x); }

}  // namespace dictova::audio
