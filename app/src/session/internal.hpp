#pragma once
// The dictation core's own pieces, shared by its source files and its tests: the capture thread's
// protocol, the loop's bookkeeping, the actions and the session tasks.

#include "session/session.hpp"

#include "audio/pcm.hpp"

#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/error.hpp"
#include "voxlet_core/http.hpp"
#include "voxlet_core/polish.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dictova::session {

// A command to the capture thread; starts and stops are served strictly in the order sent.
struct CaptureCmd {
    struct Start {
        audio::PcmSender pcm_tx;
        voxlet_core::OneshotSender<voxlet_core::Result<void>> started;
        // When the loop took the tap that starts it, for the first-sample figure.
        std::chrono::steady_clock::time_point tapped_at{};
    };
    struct Stop {
        voxlet_core::OneshotSender<voxlet_core::Unit> done;
    };
    std::variant<Start, Stop> cmd;
};
using CaptureSender = voxlet_core::Sender<CaptureCmd>;

enum class TakeOutcome { Delivered, Cancelled, Failed };

// The current dictation's take on disk. Its blocks go to a "take-writer" thread; `settle` says
// how the dictation ended, and once the file is complete the take is removed or kept as failed
// (an empty one is never kept). A take never settled stays for the next start's recovery.
class LiveTake {
public:
    static std::optional<LiveTake> start(const takes::TakeStore& store, audio::PcmReceiver blocks);
    const std::string& id() const;
    void settle(TakeOutcome outcome, std::string cause = {}) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Hands every block of the capture to the recognition and to the take, waiting for neither.
// Says so on `over` when the input ends.
boost::asio::awaitable<void> tee_pcm(audio::PcmReceiver input, audio::PcmSender to_recognition,
                                     audio::PcmSender to_take, voxlet_core::OneshotSender<voxlet_core::Unit> over);

// The bookkeeping of the current dictation, owned by the event loop.
struct InFlight {
    std::optional<config::AppConfig> config;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::chrono::steady_clock::duration> recorded;
    // For the history: when the stop tap came, and whether the text handed over was polished.
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    bool polished = false;
    audio::PcmSender pcm_tx;  // empty when absent
    std::optional<voxlet_core::TaskHandle> asr_task;
    std::optional<voxlet_core::TaskHandle> polish_task;
    std::optional<voxlet_core::TaskHandle> timer_task;
    // Opened at the start for this dictation's one polish call; dropped unused when it ends without.
    voxlet_core::http::Preconnect polish_connection;
    std::optional<LiveTake> take;
    // While true, the running transcript of this dictation reaches the pill; a late answer of an
    // aborted recognition must not show in the next dictation's pill.
    std::shared_ptr<std::atomic<bool>> live_text;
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
    boost::asio::any_io_executor runtime;    // where session tasks run
    const Deps* deps;
};

// Starts the "capture-thread", which owns the microphone; returns its command sender.
CaptureSender spawn_capture_thread(platform::AudioHost& host);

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
    voxlet_core::asr::AsrConfig settings, audio::PcmReceiver input,
    voxlet_core::asr::client::RecognizeOptions options = {});

// The message the HUD shows when recognition failed for good; `kept` when the take stays for a retry.
std::string recognition_failure_message(const voxlet_core::Error& error, bool kept = false);

// Polishes `transcript` within the settings' timeout; answers PolishOk, or PolishErr with the raw
// transcript.
boost::asio::awaitable<void> run_polish(voxlet_core::polish::PolishConfig settings, std::string transcript,
                                        EventSender events, voxlet_core::http::Preconnect connection = {});

// Session tasks, spawned by `StartCapture`.
boost::asio::awaitable<void> watch_capture_start(voxlet_core::OneshotReceiver<voxlet_core::Result<void>> started,
                                                 EventSender events);
// With `recording_over`, a failure is reported only once the recording has ended (the reply comes,
// or its sender goes), so that a take keeps everything the user says after the service failed.
boost::asio::awaitable<void> recognition_task(
    voxlet_core::asr::AsrConfig settings, audio::PcmReceiver input, EventSender events,
    voxlet_core::asr::client::RecognizeOptions options = {},
    std::optional<voxlet_core::OneshotReceiver<voxlet_core::Unit>> recording_over = std::nullopt);
boost::asio::awaitable<void> recording_timer(std::chrono::steady_clock::duration limit, EventSender events);

}  // namespace dictova::session
