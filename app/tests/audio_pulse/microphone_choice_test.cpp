// The microphone the user chose, against a private PulseAudio daemon with two pipe sources: the
// list the picker shows, the choice followed, the default used (and said once) while the chosen
// one is unplugged, the chosen one used again once it is back; and the level meter's stream.
#include "audio/capture.hpp"
#include "audio/chosen_input.hpp"
#include "audio/level_meter.hpp"
#include "platform/pulse/audio_host.hpp"
#include "pulse_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <sstream>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using dictova::audio::Capture;
using dictova::audio::ChosenInput;
using dictova::audio::Pcm;
using dictova::test_support::FifoWriter;
using dictova::test_support::PipeSource;
using dictova::test_support::receive_blocks;
using dictova::test_support::run;

dictova::platform::pulse::PulseAudioHost g_pulse;

// A loud square wave, s16le mono: a second at the default pipe's 44.1 kHz, more at 16 kHz.
std::vector<std::uint8_t> loud() {
    std::vector<std::uint8_t> raw;
    for (int i = 0; i < 44100; ++i) {
        const std::int16_t v = (i / 20) % 2 ? 20000 : -20000;
        raw.push_back(static_cast<std::uint8_t>(v & 0xff));
        raw.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return raw;
}

// Starts a recording on `host`, feeds `fifo` only, and tells whether audio arrived: a pipe source
// nobody writes to delivers nothing, so audio means the recording is on that source.
bool records_from(dictova::platform::AudioHost& host, const std::string& fifo) {
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(host, std::move(tx));
    EXPECT_TRUE(capture) << capture.error().chain();
    if (!capture) return false;
    FifoWriter writer(fifo, loud());
    const auto blocks = receive_blocks(rx, 2, std::chrono::seconds(5));
    writer.finish();
    (void)Capture::stop(std::move(*capture));
    return blocks.size() == 2;
}

std::size_t source_outputs() {
    std::istringstream lines(run("pactl list short source-outputs"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    return n;
}

class MicrophoneChoice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        ASSERT_FALSE(dictova::test_support::pulse_dir().empty());
        mic_fifo_ = std::getenv("DICTOVA_PULSE_FIFO");
    }
    std::string mic_fifo_;
};

TEST_F(MicrophoneChoice, TheChoiceIsFollowedTheDefaultStandsInOnceAndTheChoiceReturns) {
    auto headset = std::make_unique<PipeSource>("headset", "s16le", 16'000, 1);
    const std::string speakers = run("pactl load-module module-null-sink sink_name=speakers");
    run("pactl set-default-source mic");

    // Listed by their stable names, output monitors left out.
    auto listed = g_pulse.input_devices();
    ASSERT_TRUE(listed) << listed.error().chain();
    std::vector<std::string> ids;
    for (const auto& d : *listed) {
        ids.push_back(d.id);
        EXPECT_FALSE(d.description.empty());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"mic", "headset"}));

    std::string wanted = "headset";
    std::vector<std::string> notices;
    ChosenInput chosen(g_pulse, [&] { return wanted; }, [&](std::string_view n) { notices.emplace_back(n); });

    EXPECT_TRUE(records_from(chosen, headset->fifo())) << "the chosen device was not recorded";
    EXPECT_TRUE(notices.empty());

    // A stream prepared on it goes stale when it is unplugged; the next recording is on the default.
    auto prepared = Capture::prepare(chosen);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    headset.reset();
    for (int i = 0; i < 500 && prepared->usable(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(prepared->usable());
    EXPECT_TRUE(records_from(chosen, mic_fifo_)) << "the default device did not stand in";
    EXPECT_TRUE(records_from(chosen, mic_fifo_));
    EXPECT_EQ(notices, std::vector<std::string>{"所选麦克风不在,已用默认麦克风"}) << "told once, not per recording";

    // Back: a stream prepared on the default meanwhile is stale, the next recording is on the headset.
    prepared = Capture::prepare(chosen);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->usable());
    headset = std::make_unique<PipeSource>("headset", "s16le", 16'000, 1);
    run("pactl set-default-source mic");
    EXPECT_FALSE(prepared->usable());
    (void)Capture::stop(std::move(*prepared));
    EXPECT_TRUE(records_from(chosen, headset->fifo())) << "the chosen device was not used again";

    // Gone again: told again. The system default chosen: the default, whatever else is there.
    headset.reset();
    EXPECT_TRUE(records_from(chosen, mic_fifo_));
    EXPECT_EQ(notices.size(), 2u);
    wanted.clear();
    headset = std::make_unique<PipeSource>("headset", "s16le", 16'000, 1);
    run("pactl set-default-source mic");
    EXPECT_TRUE(records_from(chosen, mic_fifo_));
    EXPECT_EQ(notices.size(), 2u);

    run("pactl unload-module " + speakers);
}

// The open settings page follows devices from the server's own events: one for each source that
// comes or goes (two pipe sources here), none for a volume change, none once the watch is dropped.
TEST_F(MicrophoneChoice, DevicesThatComeAndGoAreReportedWhileWatched) {
    std::mutex mu;
    std::condition_variable cv;
    int changes = 0;
    auto watch = g_pulse.watch_input_devices([&] {
        std::lock_guard lock(mu);
        ++changes;
        cv.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error().chain();
    ASSERT_NE(*watch, nullptr);
    const auto seen = [&](int want) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return changes >= want; });
    };
    const auto count = [&] {
        std::lock_guard lock(mu);
        return changes;
    };
    const auto listed = [] {
        std::vector<std::string> ids;
        if (auto devices = g_pulse.input_devices()) {
            for (const auto& d : *devices) ids.push_back(d.id);
        }
        return ids;
    };

    auto headset = std::make_unique<PipeSource>("headset", "s16le", 16'000, 1);
    ASSERT_TRUE(seen(1)) << "no event for a source loaded";
    auto webcam = std::make_unique<PipeSource>("webcam", "s16le", 16'000, 1);
    ASSERT_TRUE(seen(2)) << "no event for a second source loaded";
    EXPECT_EQ(listed(), (std::vector<std::string>{"mic", "headset", "webcam"}));
    headset->unload();
    ASSERT_TRUE(seen(3)) << "no event for a source unloaded";
    EXPECT_EQ(listed(), (std::vector<std::string>{"mic", "webcam"}));

    // A volume change is no change of the list.
    run("pactl set-source-volume webcam 50%");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 3);

    watch->reset();
    webcam->unload();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 3) << "an event after the watch was dropped";
    run("pactl set-default-source mic");
}

TEST_F(MicrophoneChoice, TheLevelMeterHearsItsDeviceAndItsStreamCloses) {
    PipeSource headset("meter_headset", "s16le", 16'000, 1);
    run("pactl set-default-source mic");
    const auto before = source_outputs();
    {
        auto meter = dictova::audio::LevelMeter::open(g_pulse, "meter_headset");
        ASSERT_TRUE(meter) << meter.error().chain();
        EXPECT_EQ(source_outputs(), before + 1);
        EXPECT_EQ(meter->take_peak(), 0.0f);
        FifoWriter writer(headset.fifo(), loud());
        float peak = 0;
        for (int i = 0; i < 200 && peak < 0.5f; ++i) {
            std::this_thread::sleep_for(10ms);
            peak = std::max(peak, meter->take_peak());
        }
        writer.finish();
        EXPECT_NEAR(peak, 20000.0f / 32768.0f, 0.01f);
    }
    EXPECT_EQ(source_outputs(), before);
    auto missing = dictova::audio::LevelMeter::open(g_pulse, "no_such_source");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "所选麦克风不在");
}

}  // namespace
