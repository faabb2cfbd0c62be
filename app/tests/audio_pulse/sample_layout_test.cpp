// Every PulseAudio sample format: the stream format recorded and the samples its bytes become.

#include "platform/pulse/sample_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using dictova::platform::SampleFormat;
using namespace dictova::platform::pulse;

// Takes ints because integer literals do not convert to std::byte implicitly; the cast is made
// here once for all the tables.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Copies with memcpy instead of casting the pointer, since a byte span need not be aligned for T.
// The division drops a trailing partial sample: 7 bytes read as int16_t give 3 values.
template <typename T>
std::vector<T> as(std::span<const std::byte> b) {
    std::vector<T> out(b.size() / sizeof(T));
    std::memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

// Integer formats go through a table, then the two float formats and G.711 are checked apart,
// because int64_t rows cannot hold fractions and G.711 has only its mapping checked.
TEST(PulseSampleLayout, EveryFormatBecomesTheSamplesItEncodes) {
    struct Row {
        const char* name;
        pa_sample_format_t format;
        SampleFormat want_format;
        pa_sample_format_t want_stream;
        std::vector<std::byte> in;
        std::vector<std::int64_t> want;  // the samples, widened for comparison
    };
    const float half = 0.5f;
    std::uint32_t half_bits;
    std::memcpy(&half_bits, &half, 4);
    // Picks byte i of v, counting from the least significant. 0.5f has the bits 0x3f000000, so
    // b(half_bits, 3) is 0x3f and the other three are 0.
    const auto b = [](std::uint32_t v, int i) { return static_cast<int>((v >> (8 * i)) & 0xff); };
    // 24-bit samples are expected in the upper three bytes of an int32_t: 03 02 01 in
    // little-endian order is 0x010203, which becomes 0x01020300, and ff ff ff is -1, which becomes
    // -256. In the 24-in-32 rows the 0x7f is the padding byte, set to a nonzero value so that it
    // would show in the result if it were not dropped.
    const Row rows[] = {
        {"u8", PA_SAMPLE_U8, SampleFormat::U8, PA_SAMPLE_U8, bytes({0x00, 0x80, 0xff}), {0, 128, 255}},
        {"s16le", PA_SAMPLE_S16LE, SampleFormat::I16, PA_SAMPLE_S16LE, bytes({0x01, 0x02, 0xff, 0xff}), {0x0201, -1}},
        {"s16be",
         PA_SAMPLE_S16BE,
         SampleFormat::I16,
         PA_SAMPLE_S16BE,
         bytes({0x01, 0x02, 0x80, 0x00}),
         {0x0102, -32768}},
        {"s32le", PA_SAMPLE_S32LE, SampleFormat::I32, PA_SAMPLE_S32LE, bytes({0x04, 0x03, 0x02, 0x01}), {0x01020304}},
        {"s32be", PA_SAMPLE_S32BE, SampleFormat::I32, PA_SAMPLE_S32BE, bytes({0x01, 0x02, 0x03, 0x04}), {0x01020304}},
        {"s24le",
         PA_SAMPLE_S24LE,
         SampleFormat::I32,
         PA_SAMPLE_S24LE,
         bytes({0x03, 0x02, 0x01, 0xff, 0xff, 0xff}),
         {0x01020300, -256}},
        {"s24be",
         PA_SAMPLE_S24BE,
         SampleFormat::I32,
         PA_SAMPLE_S24BE,
         bytes({0x01, 0x02, 0x03, 0x80, 0x00, 0x00}),
         {0x01020300, std::int64_t{-0x80000000LL}}},
        {"s24-32le",
         PA_SAMPLE_S24_32LE,
         SampleFormat::I32,
         PA_SAMPLE_S24_32LE,
         bytes({0x03, 0x02, 0x01, 0x7f}),
         {0x01020300}},
        {"s24-32be",
         PA_SAMPLE_S24_32BE,
         SampleFormat::I32,
         PA_SAMPLE_S24_32BE,
         bytes({0x7f, 0x01, 0x02, 0x03}),
         {0x01020300}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = map_format(row.format);
        // Asserted, not expected, because the lines below dereference m.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->format, row.want_format);
        EXPECT_EQ(m->stream_format, row.want_stream);
        // The table is const, so unpack gets a copy of the row. The copy and widened are both
        // named locals and outlive the reads of out below.
        auto in = row.in;
        std::vector<std::int32_t> widened;
        const auto out = unpack(m->unpack, in, widened);
        std::vector<std::int64_t> got;
        // The bytes are read back by the mapped format, and push_back widens each value with its
        // sign: the int16_t 0xffff arrives as -1, not 65535. A format outside the three integer
        // ones ends the test.
        switch (m->format) {
            case SampleFormat::U8:
                for (auto v : as<std::uint8_t>(out)) got.push_back(v);
                break;
            case SampleFormat::I16:
                for (auto v : as<std::int16_t>(out)) got.push_back(v);
                break;
            case SampleFormat::I32:
                for (auto v : as<std::int32_t>(out)) got.push_back(v);
                break;
            default: FAIL();
        }
        EXPECT_EQ(got, row.want);
    }

    for (auto [format, in] :
         {std::pair{PA_SAMPLE_FLOAT32LE, bytes({b(half_bits, 0), b(half_bits, 1), b(half_bits, 2), b(half_bits, 3)})},
          std::pair{PA_SAMPLE_FLOAT32BE,
                    bytes({b(half_bits, 3), b(half_bits, 2), b(half_bits, 1), b(half_bits, 0)})}}) {
        SCOPED_TRACE(format);
        const auto m = map_format(format);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->format, SampleFormat::F32);
        std::vector<std::int32_t> widened;
        // Exact comparison is sound here since 0.5 is a power of two and has no rounding in
        // binary.
        EXPECT_EQ(as<float>(unpack(m->unpack, in, widened)), std::vector<float>{0.5f});
    }

    // G.711 is decoded by the server: the stream records 16-bit instead.
    for (auto f : {PA_SAMPLE_ALAW, PA_SAMPLE_ULAW}) {
        const auto m = map_format(f);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->format, SampleFormat::I16);
        EXPECT_EQ(m->stream_format, PA_SAMPLE_S16LE);
    }
    // A format with no mapping gives an empty result, not a default layout.
    EXPECT_FALSE(map_format(PA_SAMPLE_INVALID));
}

}  // namespace
