// The real capture path: Capture::start on the default source of a private PulseAudio daemon whose
// sources are pipes, fed with speech and with known samples in every sample format the server has.
#include "audio/capture.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_convert.hpp"
#include "platform/pulse/audio_host.hpp"
#include "pulse_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/pcm_bytes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// Records through Capture from a private daemon and compares the result, byte for byte where the
// input is known, with what the same samples should become. The usual path is: load a source,
// start a capture with a channel, write to the source's FIFO, collect blocks, stop, then compare
// the blocks with the whole recording that stop returns. Output is 16 kHz 16-bit mono, so a full
// block of 3200 bytes holds 100 ms. Other tests cover streams prepared ahead, devices that vanish
// or lose the default, and monitors of outputs; those that set another default by hand put mic
// back.
dictova::platform::pulse::PulseAudioHost g_pulse;

using namespace std::chrono_literals;
using dictova::audio::Capture;
using dictova::audio::Pcm;
using dictova::audio::Resampler;
using dictova::test_support::concat;
using dictova::test_support::FifoWriter;
using dictova::test_support::LogCapture;
using dictova::test_support::PipeSource;
using dictova::test_support::receive_blocks;

class PulseCapture : public ::testing::Test {
protected:
    // Writing to a FIFO whose reader has gone raises SIGPIPE, which would end the whole test
    // program; ignored, the write fails with an error instead.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { ASSERT_FALSE(dictova::test_support::pulse_dir().empty()); }
};

// What the program should make of raw device samples: the same conversion and resampling as a
// single block.
template <typename T>
Pcm expected_pcm(const std::vector<std::uint8_t>& raw, std::uint32_t rate, std::uint16_t channels) {
    // A trailing partial sample is dropped by the division.
    std::vector<float> floats(raw.size() / sizeof(T));
    for (std::size_t i = 0; i < floats.size(); ++i) {
        T x;
        // Copied because the bytes carry no alignment guarantee for T.
        std::memcpy(&x, raw.data() + i * sizeof(T), sizeof(T));
        floats[i] = dictova::audio::to_float(x);
    }
    // The device delivers the same audio in many pieces, so equality with this single push also
    // shows that no resampling state is lost between pieces.
    return dictova::test_support::le_bytes(Resampler(rate, channels).push(floats));
}

TEST_F(PulseCapture, SpeechArrivesAsWholeBlocksAndAsTheWholeRecording) {
    // rate, channels and is_float have to agree with the options in sox_format, since they decide
    // how the generated bytes are read for the expected result.
    struct Row {
        const char* what;
        const char* source_format;  // empty: the wrapper's own default source
        std::uint32_t rate;
        std::uint16_t channels;
        const char* sox_format;
        bool is_float;
        const char* log_line;
    };
    const Row rows[] = {
        {"default pipe microphone, 44.1 kHz I16 mono", "", 44'100, 1, "-e signed -b 16 -L -c 1 -r 44100", false,
         "44100Hz / 1 声道 / I16"},
        {"48 kHz stereo float", "float32le", 48'000, 2, "-e floating-point -b 32 -L -c 2 -r 48000", true,
         "48000Hz / 2 声道 / F32"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Stays empty for the default microphone; otherwise it keeps the row's source loaded until
        // the end of the iteration.
        std::optional<PipeSource> source;
        std::string fifo = std::getenv("DICTOVA_PULSE_FIFO") ? std::getenv("DICTOVA_PULSE_FIFO") : "";
        if (*row.source_format) {
            source.emplace("speech_source", row.source_format, row.rate, row.channels);
            fifo = source->fifo();
        }
        const auto raw = dictova::test_support::speech(row.sox_format);
        const Pcm want = row.is_float ? expected_pcm<float>(raw, row.rate, row.channels)
                                      : expected_pcm<std::int16_t>(raw, row.rate, row.channels);
        // Requires more than 300 ms of audio, so that several full blocks are compared and silence
        // can't pass.
        ASSERT_GT(want.size(), 3u * 3200u) << "espeak-ng made next to no speech";

        // Set up before the start, so the one line expected below is the one the start writes.
        LogCapture logs;
        auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
        auto capture = Capture::start(g_pulse, std::move(tx));
        ASSERT_TRUE(capture) << capture.error().chain();
        ASSERT_EQ(logs.out().size(), 1u);
        EXPECT_TRUE(logs.out()[0].starts_with("[audio] 默认输入设备:")) << logs.out()[0];
        EXPECT_TRUE(logs.out()[0].ends_with(std::string(",原生配置 ") + row.log_line)) << logs.out()[0];

        // Written only while recording: the source leaves its FIFO unread when nobody records.
        FifoWriter writer(fifo, raw, (row.is_float ? 4u : 2u) * row.channels);
        // Waits for full blocks only: 10000 bytes would give 3, and the remaining 400 may come as
        // a short block at stop.
        const std::size_t full = want.size() / 3200;
        std::vector<Pcm> blocks = receive_blocks(rx, full);
        ASSERT_EQ(blocks.size(), full);
        EXPECT_TRUE(writer.finish());

        // Stop comes before the last drain, because it may still send that short block; after it
        // the channel has to be at its end.
        const Pcm whole = Capture::stop(std::move(*capture));
        while (auto b = rx.try_recv()) blocks.push_back(std::move(*b));
        EXPECT_TRUE(rx.ended());
        // Written as i + 1 < size so that an empty list doesn't wrap around.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), 3200u) << "block " << i;
        EXPECT_LE(blocks.back().size(), 3200u);
        EXPECT_EQ(whole, concat(blocks));
        // Everything written came through unchanged, bar what was still on its way at stop.
        EXPECT_LT(want.size() - whole.size(), 3200u);
        // Has to hold before std::equal, which is given only the start of want and would read past
        // its end.
        ASSERT_LE(whole.size(), want.size());
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), want.begin()));
        EXPECT_TRUE(logs.err().empty());
    }
}

// Little- and big-endian byte images of one sample.
std::vector<std::uint8_t> bytes_of(std::uint64_t v, int width, bool big_endian) {
    std::vector<std::uint8_t> out;
    // Shifts give the low byte first whatever the host's order: 0x400000 in 3 bytes is 00 00 40,
    // and reversed 40 00 00.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    if (big_endian) std::reverse(out.begin(), out.end());
    return out;
}
// The bit image, not a numeric conversion: 1.0f gives 0x3f800000.
std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST_F(PulseCapture, EveryServerSampleFormatIsReadExactly) {
    struct Row {
        const char* format;
        int width;
        std::vector<std::uint64_t> samples;  // four, bit images of the device's samples
        const char* name;                    // the table format the log line shows
        std::vector<std::int16_t> want;
    };
    // Each integer set has the lowest value, the highest, zero and half scale, in this order.
    const std::uint64_t s16[] = {0x8000, 0x7fff, 0, 0x4000};
    const std::uint64_t s32[] = {0x8000'0000, 0x7fff'ffff, 0, 0x4000'0000};
    const std::uint64_t s24[] = {0x80'0000, 0x7f'ffff, 0, 0x40'0000};
    // 24 bits in a 32-bit word, sign-extended.
    const std::uint64_t s24in32[] = {0xff80'0000, 0x7f'ffff, 0, 0x40'0000};
    // 1.5 lies outside the float range and has to be clipped to 32767.
    const std::uint64_t f32[] = {float_bits(-1.0f), float_bits(1.5f), 0, float_bits(0.5f)};
    // Samples become a fraction of full scale, then are multiplied by 32767 and cut towards zero:
    // -32768 gives -32767, 32767 gives 32766.00003 and so 32766, and half scale gives 16383.5 and
    // so 16383.
    const std::vector<std::int16_t> full_scale{-32767, 32766, 0, 16383};
    // The s32 rows end at 32767 instead of 32766 because 0x7fffffff / 2^31 has too many digits for
    // a float and rounds to 1.0. The 24-bit maximum fits exactly and stays below 1.0. For u8 the
    // middle is 0x80, so 0xff is 127 / 128 and gives 32511.
    const Row rows[] = {
        {"u8", 1, {0x00, 0x80, 0xff, 0x40}, "U8", {-32767, 0, 32511, -16383}},
        {"s16le", 2, {std::begin(s16), std::end(s16)}, "I16", full_scale},
        {"s16be", 2, {std::begin(s16), std::end(s16)}, "I16", full_scale},
        {"s32le", 4, {std::begin(s32), std::end(s32)}, "I32", {-32767, 32767, 0, 16383}},
        {"s32be", 4, {std::begin(s32), std::end(s32)}, "I32", {-32767, 32767, 0, 16383}},
        {"s24le", 3, {std::begin(s24), std::end(s24)}, "I32", full_scale},
        {"s24be", 3, {std::begin(s24), std::end(s24)}, "I32", full_scale},
        {"s24-32le", 4, {std::begin(s24in32), std::end(s24in32)}, "I32", full_scale},
        {"s24-32be", 4, {std::begin(s24in32), std::end(s24in32)}, "I32", full_scale},
        {"float32le", 4, {std::begin(f32), std::end(f32)}, "F32", {-32767, 32767, 0, 16383}},
        {"float32be", 4, {std::begin(f32), std::end(f32)}, "F32", {-32767, 32767, 0, 16383}},
        // G.711, decoded by the server to 16-bit: ±8 and ±32256 (A-law), ±32124 and both zeros (µ-law).
        {"alaw", 1, {0xd5, 0x55, 0xaa, 0x2a}, "I16", {7, -7, 32255, -32255}},
        {"ulaw", 1, {0x00, 0x80, 0xff, 0x7f}, "I16", {-32123, 32123, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        // One-byte formats count as little-endian here, which makes no difference to them.
        const bool big_endian = std::string(row.format).ends_with("be");
        // 8 kHz, so that under 4 KiB of 24-bit samples make a block: the pipe source reads 4 KiB
        // pieces and aborts the daemon when one ends inside a frame.
        std::vector<std::uint8_t> raw;
        // 256 rounds of 4 make 1024 samples: 3072 bytes at 24 bits, below the 4 KiB piece. A block
        // needs only 800 of them, as each becomes two samples at 16 kHz.
        for (int rep = 0; rep < 256; ++rep) {
            for (std::size_t i = 0; i < 4; ++i) {
                const auto b = bytes_of(row.samples[i], row.width, big_endian);
                raw.insert(raw.end(), b.begin(), b.end());
            }
        }

        PipeSource source("format_source", row.format, 8'000, 1);
        LogCapture logs;
        auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
        auto capture = Capture::start(g_pulse, std::move(tx));
        ASSERT_TRUE(capture) << capture.error().chain();
        ASSERT_EQ(logs.out().size(), 1u);
        EXPECT_TRUE(logs.out()[0].ends_with(std::string("8000Hz / 1 声道 / ") + row.name)) << logs.out()[0];
        // Recorded in the source's own format, so the server converts nothing (G.711 excepted).
        const bool g711 = std::string_view(row.format) == "alaw" || std::string_view(row.format) == "ulaw";
        // The server is asked for s16le in place of A-law and µ-law, so the stream's listed format
        // differs from the source's there.
        const std::string expected_format = std::string(g711 ? "s16le" : row.format) + " 1ch 8000Hz";
        // Asked while the capture is running, as the stream is listed only as long as it exists.
        const std::string outputs = dictova::test_support::run("pactl list short source-outputs");
        EXPECT_NE(outputs.find(expected_format), std::string::npos) << outputs;

        // With one channel a frame is as wide as one sample.
        FifoWriter writer(source.fifo(), raw, static_cast<std::size_t>(row.width));
        const auto blocks = receive_blocks(rx, 1);
        EXPECT_TRUE(writer.finish());
        (void)Capture::stop(std::move(*capture));
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_EQ(blocks[0].size(), 3200u);
        // Every other 16 kHz sample is an input sample itself; those between are interpolated.
        for (std::size_t i = 0; i < 800; ++i) {
            // Input sample i sits at byte 4 * i, low byte first, since it yields two 2-byte
            // outputs. Sample 5 is at bytes 20 and 21 and is compared with want[1]; the last, 799,
            // ends at byte 3197.
            const auto got = static_cast<std::int16_t>(blocks[0][4 * i] | blocks[0][4 * i + 1] << 8);
            ASSERT_EQ(got, row.want[i % 4]) << "input sample " << i;
        }
        EXPECT_TRUE(logs.err().empty());
    }
}

TEST_F(PulseCapture, ALostDeviceIsLoggedOnceAndStopReturnsWhatCameBefore) {
    PipeSource source("lost_source", "s16le", 16'000, 1);
    LogCapture logs;
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(g_pulse, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();

    // 16000 bytes are half a second at 32 bytes a millisecond, exactly five blocks with no
    // remainder.
    std::vector<std::uint8_t> half_second(16'000);
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so lost or shifted data
    // would not go unnoticed.
    for (std::size_t i = 0; i < half_second.size(); ++i) half_second[i] = static_cast<std::uint8_t>(i * 7);
    FifoWriter writer(source.fifo(), half_second);
    // All five blocks are taken before the source is unloaded; otherwise audio still on its way
    // could be lost with the device and the counts below would vary.
    auto blocks = receive_blocks(rx, 5);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_TRUE(writer.finish());

    source.unload();
    // The error arrives some time after the unload; the deadline turns a missing one into a failed
    // check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.err().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

    // Stopping after the loss must still hand back everything recorded, with no sixth block.
    const Pcm whole = Capture::stop(std::move(*capture));
    while (auto b = rx.try_recv()) blocks.push_back(std::move(*b));
    ASSERT_EQ(logs.err().size(), 1u);
    EXPECT_TRUE(logs.err()[0].starts_with("[audio] 输入流错误:")) << logs.err()[0];
    EXPECT_EQ(blocks.size(), 5u);
    EXPECT_EQ(whole, concat(blocks));
    EXPECT_EQ(whole.size(), 16'000u);
    EXPECT_TRUE(rx.ended());
}

// The server's words for the pause state of our own record streams, one per stream ("yes" / "no").
std::string corked_states() {
    // An entry is added only when the next header or the end of the text is reached, because its
    // pause state and its application name are on separate lines. One paused stream gives "yes ",
    // none gives an empty string.
    std::string states, corked;
    bool ours = false;
    std::istringstream lines(dictova::test_support::run("pactl list source-outputs"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Source Output #")) {
            if (ours) states += corked + " ";
            ours = false;
        } else if (const auto at = line.find("Corked: "); at != std::string::npos) {
            // Skips the 8 characters of "Corked: ".
            corked = line.substr(at + 8);
        } else if (line.find("application.name = \"Dictova\"") != std::string::npos) {
            ours = true;
        }
    }
    // The last entry has no header after it to trigger the addition.
    if (ours) states += corked + " ";
    return states;
}

TEST_F(PulseCapture, APreparedStreamIsPausedAndRecordsOnlyFromItsStart) {
    // A microphone that never stops: silence in real time, as a sound card gives it.
    const std::string air =
        dictova::test_support::run("pactl load-module module-null-sink sink_name=prep_air rate=16000 channels=1");
    // A monitor is refused as a microphone, as AnOutputMonitorIsNoMicrophone shows, so the silence
    // is passed on through a remapped source.
    const std::string mic = dictova::test_support::run(
        "pactl load-module module-remap-source master=prep_air.monitor source_name=prep_mic");
    dictova::test_support::run("pactl set-default-source prep_mic");
    // Done in a destructor because a failed ASSERT returns early from the test. The remapped
    // source goes first, as it draws on the null sink.
    struct Restore {
        std::string air, mic;
        ~Restore() {
            dictova::test_support::run("pactl unload-module " + mic);
            dictova::test_support::run("pactl unload-module " + air);
            dictova::test_support::run("pactl set-default-source mic");
        }
    } restore{air, mic};

    auto capture = Capture::prepare(g_pulse);
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(corked_states(), "yes ");
    std::this_thread::sleep_for(300ms);  // what a stream that records ahead would keep

    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    // Taken before record(), so that it is a lower bound for the start of the recording.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->record(std::move(tx)));
    EXPECT_EQ(corked_states(), "no ");
    EXPECT_EQ(receive_blocks(rx, 2).size(), 2u);
    // Read before stop, which takes the capture over.
    const auto first = capture->first_sample_at();
    const Pcm whole = Capture::stop(std::move(*capture));
    const auto elapsed = std::chrono::steady_clock::now() - asked;

    // At most a device block from before the start; none of the time spent prepared.
    ASSERT_TRUE(first);
    // The 300 ms spent prepared are ten times this slack, so audio kept from then would be
    // noticed.
    EXPECT_GE(*first, asked - 30ms);
    // 32 bytes a millisecond; a device buffer's worth of slack.
    const auto heard_ms = static_cast<long>(whole.size() / 32);
    // The same audio would also add about 9600 bytes here and push the length past the time
    // elapsed.
    EXPECT_LE(heard_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 30);
    // Stop removes the stream altogether; it doesn't just pause it again.
    EXPECT_EQ(corked_states(), "");
}

TEST_F(PulseCapture, APreparedStreamGoesStaleWhenItsDeviceStopsBeingTheDefault) {
    struct Row {
        const char* what;
        // Receives the prepared device and an empty slot. A source placed in the slot outlives the
        // call, so it is still loaded while usability is checked.
        std::function<void(PipeSource&, std::optional<PipeSource>&)> change;
        bool usable;
    };
    // Loading a PipeSource also makes it the default, which the third row relies on. The last row
    // shows that an event about the default isn't enough: the device has to differ.
    const Row rows[] = {
        {"nothing changes", [](PipeSource&, std::optional<PipeSource>&) {}, true},
        {"the device goes away", [](PipeSource& own, std::optional<PipeSource>&) { own.unload(); }, false},
        {"another device becomes the default",
         [](PipeSource&, std::optional<PipeSource>& other) { other.emplace("other_source", "s16le", 16'000, 1); },
         false},
        {"the default is set to the same device again",
         [](PipeSource&, std::optional<PipeSource>&) {
             dictova::test_support::run("pactl set-default-source own_source");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<PipeSource> other;
        PipeSource own("own_source", "s16le", 16'000, 1);
        auto capture = Capture::prepare(g_pulse);
        ASSERT_TRUE(capture) << capture.error().chain();
        ASSERT_TRUE(capture->usable());

        LogCapture logs;
        row.change(own, other);
        // A stream that should stay usable is watched for the full 500 ms, since a late change
        // would be the failure; one that should go stale ends the wait at once and has up to 10 s.
        const auto deadline = std::chrono::steady_clock::now() + (row.usable ? 500ms : 10s);
        while (capture->usable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(capture->usable(), row.usable);
        // Nothing was being recorded: no stream error to tell.
        EXPECT_TRUE(logs.err().empty());
    }
    dictova::test_support::run("pactl set-default-source mic");
}

TEST_F(PulseCapture, AnOutputMonitorIsNoMicrophone) {
    const std::string module = dictova::test_support::run("pactl load-module module-null-sink sink_name=speakers");
    dictova::test_support::run("pactl set-default-source speakers.monitor");
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(g_pulse, std::move(tx));
    // Cleaned up before the assertions, because a failed ASSERT would return with the monitor
    // still the default for later tests.
    dictova::test_support::run("pactl unload-module " + module);
    dictova::test_support::run("pactl set-default-source mic");
    // The start has to fail outright instead of recording what the speakers play.
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(), "找不到默认麦克风输入设备");
}

}  // namespace
