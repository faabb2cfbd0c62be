/*
 * Runs Capture against a hand-driven audio host and checks three outlets: the PCM blocks in the
 * channel, the whole recording returned by stop, and the log lines. Buffers are delivered from the
 * test itself, and the channel is read right after, without waiting. The byte counts follow from
 * 16 kHz mono output with 16-bit samples: 100 ms is 1600 samples or 3200 bytes, which is one full
 * block. Stop takes the capture by move, sends what is left of the last block and ends the
 * channel.
 */
#include "audio/capture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_audio_host.hpp"
#include "support/pcm_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

using dictova::audio::Capture;
using dictova::audio::Pcm;
using dictova::audio::PcmReceiver;
using dictova::platform::InputConfig;
using dictova::platform::SampleFormat;
using dictova::test_support::concat;
using dictova::test_support::LogCapture;
using dictova::test_support::ManualAudioHost;
using voxlet_core::Error;

// 10 ms of a 48 kHz stereo tone, the n-th buffer of the recording.
std::vector<float> stereo_buffer(int n) {
    // The time is counted from the start of the recording, so the tone runs on without a jump
    // between buffers. The channels carry different tones, 300 Hz and 700 Hz, which keeps left and
    // right distinguishable.
    std::vector<float> out;
    for (int i = 0; i < 480; ++i) {
        const double t = (n * 480 + i) / 48'000.0;
        out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 300 * t)));
        out.push_back(static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 700 * t)));
    }
    return out;
}

// Sends the buffers of the half-open range in steps of 10 ms: 100 to 250 delivers numbers 10 to
// 24. Successive calls must continue where the last one ended to keep the tone unbroken.
void deliver_ms(ManualAudioHost& host, int from_ms, int to_ms) {
    for (int n = from_ms / 10; n < to_ms / 10; ++n) host.deliver<float>(stereo_buffer(n));
}

// Takes what is queued now and does not wait for more, so an empty result says nothing about
// whether the channel has ended.
std::vector<Pcm> drain(PcmReceiver& rx) {
    std::vector<Pcm> blocks;
    while (auto b = rx.try_recv()) blocks.push_back(std::move(*b));
    return blocks;
}

TEST(Capture, SendsFullBlocksWhileRecordingAndTheTailAtStop) {
    // Must exist before the start, because the device line checked below is logged while the
    // capture starts.
    LogCapture logs;
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    ManualAudioHost host;
    auto capture = Capture::start(host, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(logs.out(), std::vector<std::string>{"[audio] 默认输入设备:测试麦克风,原生配置 48000Hz / 2 声道 / F32"});

    deliver_ms(host, 0, 100);
    std::vector<Pcm> blocks = drain(rx);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), 3200u);

    // The total is now 250 ms: the second block is complete and 50 ms stay behind in the capture,
    // to come out only at stop.
    deliver_ms(host, 100, 250);
    for (auto& b : drain(rx)) blocks.push_back(std::move(b));
    ASSERT_EQ(blocks.size(), 2u);
    // The channel is empty here but still open, since the running capture holds the sender.
    EXPECT_FALSE(rx.ended());

    const Pcm whole = Capture::stop(std::move(*capture));
    EXPECT_FALSE(host.playing());
    auto tail = drain(rx);
    ASSERT_EQ(tail.size(), 1u);
    // The remaining 50 ms are 800 samples, hence 1600 bytes, sent without padding to a full block.
    EXPECT_EQ(tail[0].size(), 1600u);
    EXPECT_TRUE(rx.ended()) << "the capture side still holds a sender";
    blocks.push_back(tail[0]);
    EXPECT_EQ(whole.size(), 8000u);
    // 3200 + 3200 + 1600 bytes: the recording is exactly the sent blocks joined in order, with
    // nothing lost or sent twice at the seams.
    EXPECT_EQ(whole, concat(blocks));
    EXPECT_TRUE(logs.err().empty());
}

// With no bytes left over, stop must not put an empty block into the channel; the receiver sees
// just the end.
TEST(Capture, StopBeforeAnyAudioReturnsNothingAndSendsNoTail) {
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    ManualAudioHost host;
    auto capture = Capture::start(host, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_TRUE(Capture::stop(std::move(*capture)).empty());
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_TRUE(rx.ended());
}

TEST(Capture, RefusedBlocksAreLoggedAndStayInTheRecording) {
    struct Row {
        const char* what;
        std::size_t capacity;
        bool drop_receiver;
        std::vector<std::string> errors;
        std::size_t delivered;
    };
    const std::string lost = "[audio] pcm_tx 已满/已关闭,丢弃一包 100ms PCM:";
    const std::string tail_lost = "[audio] stop() 冲刷尾包失败(通道已满/已关闭),丢弃最后这一小段 PCM:";
    // 250 ms make two full blocks and a tail. With the receiver gone all three are refused, giving
    // three lines; with room for one, the first block is kept and the second block and the tail
    // are refused.
    const Row rows[] = {
        {"receiver gone", 4096, true, {lost + "通道已关闭", lost + "通道已关闭", tail_lost + "通道已关闭"}, 0},
        {"channel full", 1, false, {lost + "通道已满", tail_lost + "通道已满"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture logs;
        auto [tx, rx] = voxlet_core::channel<Pcm>(row.capacity);
        if (row.drop_receiver) rx.close();
        ManualAudioHost host;
        auto capture = Capture::start(host, std::move(tx));
        ASSERT_TRUE(capture) << capture.error().chain();
        deliver_ms(host, 0, 250);
        const Pcm whole = Capture::stop(std::move(*capture));
        // The recording is kept apart from the channel, so it has all 250 ms in both rows,
        // whatever was refused.
        EXPECT_EQ(whole.size(), 8000u);
        EXPECT_EQ(logs.err(), row.errors);
        // Read only after stop: draining earlier would free the single slot and let the tail
        // through.
        EXPECT_EQ(drain(rx).size(), row.delivered);
    }
}

// An error reported by the stream is only logged. The 50 ms before it and the 50 ms after it add
// up to one block of 3200 bytes.
TEST(Capture, StreamErrorsAreLoggedAndRecordingGoesOn) {
    LogCapture logs;
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    ManualAudioHost host;
    auto capture = Capture::start(host, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();
    deliver_ms(host, 0, 50);
    host.report_error("设备已拔出");
    deliver_ms(host, 50, 100);
    EXPECT_EQ(logs.err(), std::vector<std::string>{"[audio] 输入流错误:设备已拔出"});
    EXPECT_EQ(Capture::stop(std::move(*capture)).size(), 3200u);
}

TEST(Capture, StartFailuresAreErrorValues) {
    struct Row {
        const char* what;
        ManualAudioHost::Script script;
        std::string chain;
    };
    // Starts from a working script and changes one thing, so each row fails at a single step.
    auto with = [](auto change) {
        ManualAudioHost::Script s;
        change(s);
        return s;
    };
    // The first two rows share the same outer message; when the host gives a cause, the chain
    // appends it after a colon.
    const Row rows[] = {
        {"no default device", with([](auto& s) { s.has_device = false; }), "找不到默认麦克风输入设备"},
        {"audio system unreachable", with([](auto& s) { s.device_error = Error("连接音频服务失败"); }),
         "找不到默认麦克风输入设备: 连接音频服务失败"},
        {"configuration unreadable", with([](auto& s) { s.config_error = Error("读不到配置"); }), "读不到配置"},
        {"stream cannot be built", with([](auto& s) { s.build_error = Error("建流失败"); }), "建流失败"},
        {"stream cannot be started", with([](auto& s) { s.play_error = Error("启动失败"); }), "启动失败"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
        ManualAudioHost host(row.script);
        auto capture = Capture::start(host, std::move(tx));
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().chain(), row.chain);
        EXPECT_FALSE(host.playing());
        // The sender was moved into the failed start, so it must have been released there;
        // otherwise a receiver would wait forever.
        EXPECT_TRUE(rx.ended());
    }
}

// A failure to read the name is not fatal: the log shows a placeholder and the stream still opens
// with the configured rate, channel count and format.
TEST(Capture, AnUnnamedDeviceIsStillOpenedInItsOwnFormat) {
    LogCapture logs;
    ManualAudioHost::Script script;
    script.name_error = Error("无名");
    script.config = InputConfig{44'100, 1, SampleFormat::I16};
    ManualAudioHost host(script);
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(host, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(logs.out(), std::vector<std::string>{"[audio] 默认输入设备:<未知>,原生配置 44100Hz / 1 声道 / I16"});
    EXPECT_TRUE(host.playing());
}

TEST(Capture, DroppedWithoutStopItClosesTheChannelAndLosesTheTail) {
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    ManualAudioHost host;
    {
        // Leaving this scope destroys the capture without stop. Of the 150 ms, the full block was
        // already sent and the last 50 ms are discarded.
        auto capture = Capture::start(host, std::move(tx));
        ASSERT_TRUE(capture) << capture.error().chain();
        deliver_ms(host, 0, 150);
    }
    EXPECT_FALSE(host.playing());
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_TRUE(rx.ended());
}

// Each sample type at 16 kHz mono (one output per input sample): its lowest, middle and highest value.
template <typename T>
Pcm record_three(SampleFormat format, std::array<T, 3> samples) {
    ManualAudioHost::Script script;
    script.config = InputConfig{16'000, 1, format};
    ManualAudioHost host(script);
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(host, std::move(tx));
    // An empty result differs from each expected row, so a failed start still shows up as a test
    // failure.
    if (!capture) return {};
    // Three samples are far less than a block, so they come back only through the recording that
    // stop returns.
    host.deliver<T>(samples);
    return Capture::stop(std::move(*capture));
}

Pcm le16(std::initializer_list<std::int16_t> values) {
    return dictova::test_support::le_bytes(std::span<const std::int16_t>(values.begin(), values.size()));
}

template <typename T>
std::array<T, 3> span_of() {
    using L = std::numeric_limits<T>;
    // Floats use 0.5 as the third value, because the largest float is far beyond full scale. The
    // middle of an unsigned type is its top bit: 1 << 7 = 128 for 8 bits.
    if constexpr (std::is_floating_point_v<T>) return {T(-1), T(0), T(0.5)};
    else if constexpr (std::is_signed_v<T>) return {L::lowest(), T(0), L::max()};
    else return {T(0), static_cast<T>(T(1) << (L::digits - 1)), L::max()};
}

TEST(Capture, EverySampleFormatReachesThePcm) {
    struct Row {
        SampleFormat format;
        Pcm got;
        Pcm want;
    };
    // Full scale is 32767 and fractions are cut off: 127/128 × 32767 is about 32511.008, giving
    // 32511, and 0.5 gives 16383. The 32- and 64-bit maxima round to 1.0 as floats and so reach
    // 32767, while the 16-bit maximum stops at 32766.
    const Row rows[] = {
        {SampleFormat::I8, record_three(SampleFormat::I8, span_of<std::int8_t>()), le16({-32767, 0, 32511})},
        {SampleFormat::I16, record_three(SampleFormat::I16, span_of<std::int16_t>()), le16({-32767, 0, 32766})},
        {SampleFormat::I32, record_three(SampleFormat::I32, span_of<std::int32_t>()), le16({-32767, 0, 32767})},
        {SampleFormat::I64, record_three(SampleFormat::I64, span_of<std::int64_t>()), le16({-32767, 0, 32767})},
        {SampleFormat::U8, record_three(SampleFormat::U8, span_of<std::uint8_t>()), le16({-32767, 0, 32511})},
        {SampleFormat::U16, record_three(SampleFormat::U16, span_of<std::uint16_t>()), le16({-32767, 0, 32766})},
        {SampleFormat::U32, record_three(SampleFormat::U32, span_of<std::uint32_t>()), le16({-32767, 0, 32767})},
        {SampleFormat::U64, record_three(SampleFormat::U64, span_of<std::uint64_t>()), le16({-32767, 0, 32767})},
        {SampleFormat::F32, record_three(SampleFormat::F32, span_of<float>()), le16({-32767, 0, 16383})},
        {SampleFormat::F64, record_three(SampleFormat::F64, span_of<double>()), le16({-32767, 0, 16383})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(dictova::platform::format_name(row.format));
        EXPECT_EQ(row.got, row.want);
    }
}

}  // namespace
