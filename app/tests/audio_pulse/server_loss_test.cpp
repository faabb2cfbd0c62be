// The sound server itself goes away mid-recording (a desktop's audio service restarting): logged
// once, no more audio, stop returns what was recorded, and a stream opened ahead is no longer
// usable. Its own executable: it ends the daemon.
#include "audio/capture.hpp"
#include "platform/pulse/audio_host.hpp"
#include "pulse_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

dictova::platform::pulse::PulseAudioHost g_pulse;

using namespace std::chrono_literals;
using dictova::audio::Capture;
using dictova::audio::Pcm;

TEST(PulseServerLoss, IsLoggedOnceAndStopReturnsWhatCameBefore) {
    std::signal(SIGPIPE, SIG_IGN);
    const char* pid = std::getenv("DICTOVA_PULSE_PID");
    const char* fifo = std::getenv("DICTOVA_PULSE_FIFO");
    ASSERT_TRUE(pid && fifo) << "no private PulseAudio daemon: run this test through tests/env/with-pulse.sh";

    dictova::test_support::LogCapture logs;
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    auto capture = Capture::start(g_pulse, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();
    // The next dictation's stream, opened ahead: it dies with the server, unseen until asked.
    auto next = Capture::prepare(g_pulse);
    ASSERT_TRUE(next) << next.error().chain();

    // 0.3 s at 44.1 kHz mono 16-bit: three blocks.
    std::vector<std::uint8_t> audio(2 * 13'230, 0x11);
    dictova::test_support::FifoWriter writer(fifo, audio);
    auto blocks = dictova::test_support::receive_blocks(rx, 3);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(writer.finish());

    ASSERT_EQ(::kill(std::atoi(pid), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.err().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);

    const Pcm whole = Capture::stop(std::move(*capture));
    ASSERT_EQ(logs.err().size(), 1u);
    EXPECT_TRUE(logs.err()[0].starts_with("[audio] 输入流错误:")) << logs.err()[0];
    EXPECT_EQ(whole.size(), 3u * 3200u);
    EXPECT_TRUE(rx.try_recv() == std::nullopt);
    EXPECT_TRUE(rx.ended());
    EXPECT_FALSE(next->usable());
}

}  // namespace
