#pragma once
// The running heart of the dictation core: one thread owns the dictation state, takes every event
// from one channel, asks `state::step` what to do and carries the actions out; the slow work of a
// dictation (microphone start, streaming recognition, recording limit, polishing) runs as tasks on
// the dictation runtime and reports back through the same channel. The loop itself never waits.

#include "audio/capture.hpp"
#include "audio/pcm.hpp"
#include "config/config.hpp"
#include "hotkey/hotkey.hpp"
#include "hud/hud.hpp"
#include "inject/inject.hpp"
#include "platform/audio_host.hpp"
#include "state/state.hpp"

#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/error.hpp"
#include "voxlet_core/polish.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace dictova::session {

using EventSender = voxlet_core::Sender<state::Event>;
using EventReceiver = voxlet_core::Receiver<state::Event>;

inline constexpr std::size_t kPcmChannelCapacity = 4096;
inline constexpr std::size_t kAttemptChannelCapacity = 4096;

// Messages the HUD flashes for failures of the session itself.
inline constexpr std::string_view kConfigMissing = "配置缺失,请先设置密钥";
inline constexpr std::string_view kCaptureThreadGone = "采集线程异常退出";
inline constexpr std::string_view kCreditsExhausted = "额度用完了,联系作者充值";
inline constexpr std::string_view kPasteFailed = "注入失败,可从托盘取回";

// A command to the capture thread; starts and stops are served strictly in the order sent.
struct CaptureCmd {
    struct Start {
        audio::PcmSender pcm_tx;
        voxlet_core::OneshotSender<voxlet_core::Result<void>> started;
    };
    struct Stop {
        voxlet_core::OneshotSender<voxlet_core::Unit> done;
    };
    std::variant<Start, Stop> cmd;
};
using CaptureSender = voxlet_core::Sender<CaptureCmd>;

// Everything the dictation core reaches outside itself. The desktop build fills it with the real
// pieces; tests put recording fakes behind the same seams.
struct Platform {
    std::string app_name = "dictova";
    std::function<voxlet_core::Result<config::AppConfig>()> load_config;
    std::function<bool()> ensure_accessibility;
    std::function<voxlet_core::Result<void>(voxlet_core::Sender<hotkey::HotkeyEvent>,
                                            std::shared_ptr<std::atomic<bool>>)>
        spawn_hotkey;
    std::shared_ptr<platform::AudioHost> audio;
    // Puts the text into the focused application; runs on the orchestrator thread, and may start
    // delayed work (the clipboard restore) on the runtime.
    std::function<voxlet_core::Result<void>(std::string_view, const boost::asio::any_io_executor&)> paste;
    std::chrono::steady_clock::duration recording_limit = audio::kRecordingLimit;

    // The real desktop: config store, hotkey tap, audio system, clipboard paste.
    static Platform desktop();
};

// The bookkeeping of the current dictation, owned by the event loop.
struct InFlight {
    std::optional<config::AppConfig> config;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::chrono::steady_clock::duration> recorded;
    audio::PcmSender pcm_tx;  // empty when absent
    std::optional<voxlet_core::TaskHandle> asr_task;
    std::optional<voxlet_core::TaskHandle> polish_task;
    std::optional<voxlet_core::TaskHandle> timer_task;
    // Set when a paste failed, so that the hide that follows it keeps the failure flash visible.
    bool keep_flash = false;
};

// The fixed context of all actions, built once by the loop.
struct Ctx {
    // Lent shared, but the senders and the last-result handle are thread-safe handles.
    mutable CaptureSender capture;
    hud::Hud hud;
    mutable EventSender events;
    mutable inject::LastResult last_result;  // a shared handle; set() is thread-safe
    boost::asio::any_io_executor runtime;  // where session tasks run
    std::shared_ptr<const Platform> platform;
};

struct Orchestrator {
    // Starts the "session-orchestrator" thread with its own runtime; never joined.
    static void spawn(Platform platform, hud::Hud hud, inject::LastResult last_result);
};

// The orchestrator thread's body: start-up, then the event loop. Returns only when `stop` is
// requested (the desktop never does), after aborting the tasks of the current dictation.
void run(Platform platform, hud::Hud hud, inject::LastResult last_result, boost::asio::any_io_executor runtime,
         std::stop_token stop = {});

// Starts the "capture-thread", which owns the microphone; returns its command sender.
CaptureSender spawn_capture_thread(std::shared_ptr<platform::AudioHost> audio);

// Carries out one action inline on the loop; never waits on a task or a reply.
void execute_action(state::Action action, InFlight& in_flight, const Ctx& ctx);

// Spawns the polishing of a non-blank final transcript (or reports the raw text when the
// dictation has no configuration).
void start_polish(std::string transcript, InFlight& in_flight, const Ctx& ctx);

// Paste, usage record and last result for one `Inject`.
void deliver(std::string text, InFlight& in_flight, const Ctx& ctx);

// Streams the recording to the recognition service; after a failure retries once on a new
// connection that first receives everything recorded so far.
boost::asio::awaitable<voxlet_core::Result<voxlet_core::asr::AsrResult>> recognize_with_retry(
    voxlet_core::asr::AsrConfig settings, audio::PcmReceiver input);

// The message the HUD shows when recognition failed for good.
std::string recognition_failure_message(const voxlet_core::Error& error);

// Polishes `transcript` within the settings' timeout; answers PolishOk, or PolishErr with the raw
// transcript.
boost::asio::awaitable<void> run_polish(voxlet_core::polish::PolishConfig settings, std::string transcript,
                                        EventSender events);

// Session tasks, spawned by `StartCapture`.
boost::asio::awaitable<void> watch_capture_start(voxlet_core::OneshotReceiver<voxlet_core::Result<void>> started,
                                                 EventSender events);
boost::asio::awaitable<void> recognition_task(voxlet_core::asr::AsrConfig settings, audio::PcmReceiver input,
                                              EventSender events);
boost::asio::awaitable<void> recording_timer(std::chrono::steady_clock::duration limit, EventSender events);

// Debug text of a duration, as in the timeout log line: 8s, 1.5s, 300ms, 250µs, 10ns.
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace dictova::session
