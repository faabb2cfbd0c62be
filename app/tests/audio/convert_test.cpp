/*
 * Checks to_float for each sample type at its limits and around its middle. Integers map to the
 * range -1 to 1 by dividing by half their span, with unsigned types first shifted so that their
 * midpoint becomes 0. Floating-point input is only converted to float, not clamped.
 */
#include "audio/sample_convert.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using dictova::audio::to_float;

// The type argument also selects the to_float overload under test, since the constant has exactly
// that type.
template <typename T>
constexpr T lowest = std::numeric_limits<T>::lowest();
template <typename T>
constexpr T highest = std::numeric_limits<T>::max();

TEST(SampleConvert, EveryFormatAtItsExtremes) {
    struct Row {
        const char* what;
        float got;
        float want;
    };
    // An 8-bit maximum gives 127/128 = 0.9921875, just short of 1, because the negative side has
    // one more step. For unsigned 8-bit, 255 - 128 = 127 leads to the same value.
    const Row rows[] = {
        {"I8 min", to_float(lowest<std::int8_t>), -1.0f},
        {"I8 zero", to_float(std::int8_t{0}), 0.0f},
        {"I8 max", to_float(highest<std::int8_t>), 127.0f / 128.0f},
        {"I16 min", to_float(lowest<std::int16_t>), -1.0f},
        {"I16 max", to_float(highest<std::int16_t>), 32767.0f / 32768.0f},
        {"I16 one step", to_float(std::int16_t{1}), 0x1p-15f},
        {"I32 min", to_float(lowest<std::int32_t>), -1.0f},
        // 2^31 - 1 has more bits than a float holds: it rounds up before scaling.
        {"I32 max", to_float(highest<std::int32_t>), 1.0f},
        {"I32 one step", to_float(std::int32_t{1}), 0x1p-31f},
        {"I64 min", to_float(lowest<std::int64_t>), -1.0f},
        {"I64 max", to_float(highest<std::int64_t>), 1.0f},
        {"I64 -2^62", to_float(std::int64_t{-(std::int64_t{1} << 62)}), -0.5f},
        {"U8 min", to_float(std::uint8_t{0}), -1.0f},
        {"U8 mid", to_float(std::uint8_t{128}), 0.0f},
        {"U8 max", to_float(highest<std::uint8_t>), 127.0f / 128.0f},
        {"U16 min", to_float(std::uint16_t{0}), -1.0f},
        {"U16 mid", to_float(std::uint16_t{32768}), 0.0f},
        {"U16 max", to_float(highest<std::uint16_t>), 32767.0f / 32768.0f},
        {"U32 min", to_float(std::uint32_t{0}), -1.0f},
        {"U32 mid", to_float(std::uint32_t{0x8000'0000u}), 0.0f},
        // The offset is taken in integers, so one step above the middle is not lost to rounding.
        {"U32 mid + 1", to_float(std::uint32_t{0x8000'0001u}), 0x1p-31f},
        {"U32 max", to_float(highest<std::uint32_t>), 1.0f},
        {"U64 min", to_float(std::uint64_t{0}), -1.0f},
        {"U64 mid", to_float(std::uint64_t{1} << 63), 0.0f},
        {"U64 max", to_float(highest<std::uint64_t>), 1.0f},
        {"F32 beyond full scale", to_float(1.5f), 1.5f},
        {"F32 min", to_float(-1.0f), -1.0f},
        {"F64 rounded", to_float(0.1), 0.1f},
        {"F64 max", to_float(1.0), 1.0f},
        {"F64 min", to_float(-1.0), -1.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Exact equality is intended: the expected integer results are exact in a float, so a
        // tolerance would only hide a wrong scale or offset.
        EXPECT_EQ(r.got, r.want);
    }
}

}  // namespace
