/*
 * Builds WAV files byte by byte and checks what the parser makes of them. A shape describes one
 * file and make_wav turns it into bytes, so a test row changes just the fields it is about; some
 * tests then damage the finished bytes for faults that a shape cannot express. Good shapes must
 * come back with their own format, rate, channels and data, and bad ones must fail with a message
 * that contains a given phrase. Random mutations of good files and a path that cannot be opened
 * complete the set.
 */
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace dictova::audio;

namespace {

// Low byte first, as RIFF stores its numbers: 0x1234 goes out as 34 12.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
}
void put_tag(std::vector<std::uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

// The defaults describe a mono 16-bit file at 16000 Hz with 8 data bytes, which is 4 frames.
// Designated initialisers must name the fields in this order.
struct WavShape {
    std::uint16_t code = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    bool extensible = false;
    std::uint16_t sub_code = 1;
    // Zero stands for the same value as bits; it is written for extensible files only.
    std::uint16_t valid_bits = 0;
    std::size_t data_bytes = 8;
    bool junk_before_fmt = false;
};

// The body starts at WAVE because the RIFF size counts that tag but neither itself nor the RIFF
// tag. The default shape gives 4 + 24 + 16 = 44 bytes of body and a file of 52.
std::vector<std::uint8_t> make_wav(const WavShape& s) {
    std::vector<std::uint8_t> body;
    put_tag(body, "WAVE");
    if (s.junk_before_fmt) {
        put_tag(body, "LIST");
        put32(body, 3);
        body.insert(body.end(), {'a', 'b', 'c', 0});  // odd size + pad byte
    }
    // 24-bit mono gives 3, while 4-bit mono rounds down to 0.
    const std::uint16_t align = static_cast<std::uint16_t>(s.channels * s.bits / 8);
    put_tag(body, "fmt ");
    put32(body, s.extensible ? 40 : 16);
    put16(body, s.extensible ? 0xFFFE : s.code);
    put16(body, s.channels);
    put32(body, s.rate);
    put32(body, s.rate * align);
    put16(body, align);
    put16(body, s.bits);
    if (s.extensible) {
        // These 22 bytes are 2 for the valid bits, 4 zeros, and a 16-byte GUID that begins with
        // the 2-byte sub-code.
        put16(body, 22);
        put16(body, s.valid_bits ? s.valid_bits : s.bits);
        put32(body, 0);
        put16(body, s.sub_code);
        const std::uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        body.insert(body.end(), tail, tail + 14);
    }
    put_tag(body, "data");
    put32(body, static_cast<std::uint32_t>(s.data_bytes));
    // The bytes count up from 0 so that a test can tell where the data starts. An odd length gets
    // no pad byte after it.
    for (std::size_t i = 0; i < s.data_bytes; ++i) body.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(Wav, AcceptsEveryIntegerAndFloatLayout) {
    struct Row {
        const char* name;
        WavShape shape;
        WavSampleFormat format;
    };
    const Row rows[] = {
        {"u8 mono", {.bits = 8, .data_bytes = 10}, WavSampleFormat::U8},
        {"i16 stereo 44.1k", {.channels = 2, .rate = 44100, .bits = 16, .data_bytes = 8}, WavSampleFormat::I16},
        {"i24 mono", {.bits = 24, .data_bytes = 9}, WavSampleFormat::I24},
        {"i32 6ch", {.channels = 6, .rate = 48000, .bits = 32, .data_bytes = 48}, WavSampleFormat::I32},
        {"f32", {.code = 3, .bits = 32, .data_bytes = 8}, WavSampleFormat::F32},
        {"f64", {.code = 3, .rate = 8000, .bits = 64, .data_bytes = 16}, WavSampleFormat::F64},
        {"extensible i24 in 20 valid bits",
         {.channels = 2, .bits = 24, .extensible = true, .sub_code = 1, .valid_bits = 20, .data_bytes = 12},
         WavSampleFormat::I24},
        {"extensible f32", {.bits = 32, .extensible = true, .sub_code = 3, .data_bytes = 8}, WavSampleFormat::F32},
        {"chunk before fmt", {.bits = 16, .data_bytes = 4, .junk_before_fmt = true}, WavSampleFormat::I16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto wav = parse_wav(make_wav(r.shape));
        ASSERT_TRUE(wav) << wav.error().chain();
        EXPECT_EQ(wav->format, r.format);
        EXPECT_EQ(wav->sample_rate, r.shape.rate);
        EXPECT_EQ(wav->channels, r.shape.channels);
        EXPECT_EQ(wav->data.size(), r.shape.data_bytes);
        // Byte 1 holds 1 only if the data was found at the right offset, past a short or long fmt
        // chunk and the padded LIST chunk.
        EXPECT_EQ(wav->data[1], 1);
    }
}

TEST(Wav, RejectsWithAnErrorThatNamesTheProblem) {
    auto truncated = make_wav({.data_bytes = 8});
    // The data header still claims 8 bytes, but 6 are left.
    truncated.resize(truncated.size() - 2);
    // A frame is 2 bytes in this shape, so 7 bytes end in half a frame.
    auto odd_data = make_wav({.data_bytes = 7});
    auto bad_guid = make_wav({.bits = 16, .extensible = true, .data_bytes = 4});
    bad_guid[bad_guid.size() - 4 - 8 - 1] ^= 0xFF;  // last GUID byte
    auto no_data = make_wav({.data_bytes = 0});
    // With no samples the last 8 bytes are the data tag and its size, so the file now ends right
    // after fmt.
    no_data.resize(no_data.size() - 8);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* needle;
    };
    // Some rows break two rules at once, and the phrase fixes which one must be named: the 12-bit
    // row has no samples either, yet its error is about the bit depth.
    const Row rows[] = {
        {"empty", {}, "只有 0 字节"},
        {"not riff", std::vector<std::uint8_t>(64, 'x'), "缺少 RIFF 头"},
        {"big endian",
         [] {
             auto v = make_wav({});
             std::memcpy(v.data(), "RIFX", 4);
             return v;
         }(),
         "RIFX"},
        {"a-law", make_wav({.code = 6, .bits = 8}), "A-law(格式码 0x0006)"},
        {"mp3", make_wav({.code = 0x55, .bits = 0}), "MP3"},
        {"adpcm in extensible", make_wav({.bits = 4, .extensible = true, .sub_code = 2, .data_bytes = 2}), "MS ADPCM"},
        {"12-bit int", make_wav({.bits = 12, .data_bytes = 0}), "12 位整数"},
        {"16-bit float", make_wav({.code = 3, .bits = 16}), "16 位浮点"},
        {"zero channels", make_wav({.channels = 0}), "声道数为 0"},
        {"zero rate", make_wav({.rate = 0}), "采样率为 0"},
        {"truncated data", truncated, "文件不完整"},
        {"partial frame", odd_data, "不是整帧"},
        {"empty data", make_wav({.data_bytes = 0}), "没有音频数据"},
        {"no data chunk", no_data, "缺少 data 块"},
        {"bad subformat guid", bad_guid, "子格式"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto wav = parse_wav(r.bytes);
        ASSERT_FALSE(wav);
        EXPECT_NE(wav.error().chain().find(r.needle), std::string::npos) << wav.error().chain();
    }
}

// Any byte string must parse or fail cleanly; mutations of valid files reach the deep branches.
TEST(Wav, TotalOnArbitraryBytes) {
    std::mt19937 rng(1234);
    const std::vector<std::vector<std::uint8_t>> seeds = {
        make_wav({.channels = 2, .bits = 16, .data_bytes = 16}),
        make_wav({.bits = 24, .extensible = true, .valid_bits = 20, .data_bytes = 12}),
        make_wav({.code = 3, .bits = 64, .data_bytes = 16, .junk_before_fmt = true}),
    };
    for (int i = 0; i < 20000; ++i) {
        auto v = seeds[i % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0: v[rng() % v.size()] = static_cast<std::uint8_t>(rng()); break;
                // The new size lies between 0 and the present one, so this cuts the file or leaves
                // it alone.
                case 1: v.resize(rng() % (v.size() + 1)); break;
                default:
                    v.insert(v.begin() + static_cast<long>(rng() % (v.size() + 1)), static_cast<std::uint8_t>(rng()));
            }
            // Leaves the edit loop: the next edit could take a remainder by a size of zero.
            if (v.empty()) break;
        }
        auto wav = parse_wav(v);
        if (wav) {
            // A parsed file must also report a frame size above zero, or this remainder would
            // divide by zero.
            EXPECT_EQ(wav->data.size() % wav->frame_bytes(), 0u);
        }
    }
}

TEST(Wav, MissingFileNamesThePathAndTheCause) {
    auto wav = read_wav_file("/nonexistent/dir/a.wav");
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error().chain(), "打开 /nonexistent/dir/a.wav 失败: No such file or directory");
}
