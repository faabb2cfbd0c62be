#include "session/internal.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/overloaded.hpp"
#include "voxlet_core/text.hpp"
#include "voxlet_core/thread.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace dictova::session {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
namespace ev = state::event;
using voxlet_core::TrySend;
using voxlet_core::overloaded;

namespace {

// Forwards the hotkey tap's reports into the event loop; ends with either channel.
void start_hotkey_bridge(voxlet_core::Receiver<hotkey::HotkeyEvent> keys, EventSender events) {
    try {
        std::thread([keys = std::move(keys), events = std::move(events)]() mutable {
            while (auto key = keys.recv()) {
                state::Event e =
                    *key == hotkey::HotkeyEvent::FnTap ? state::Event{ev::FnTap{}} : state::Event{ev::EscTap{}};
                if (events.try_send(std::move(e)) == TrySend::Closed) break;
            }
        }).detach();
    } catch (const std::system_error& e) {
        voxlet_core::panic("[session] 启动热键桥接线程失败", e.what());
    }
}

// Asks the capture thread to stop, waits for it, and only then lets go of the loop's PCM sender:
// the capture queues its tail block first, so the recognition sees the whole recording end.
asio::awaitable<void> stop_capture(CaptureSender capture, audio::PcmSender pcm_tx) {
    auto [done_tx, done_rx] = voxlet_core::oneshot<voxlet_core::Unit>();
    if (capture.try_send(CaptureCmd{CaptureCmd::Stop{std::move(done_tx)}}) == TrySend::Ok) {
        co_await done_rx.async_recv();
    }
    pcm_tx.reset();
    log::out("[session] StopCapture:采集已停止,pcm sender 已关闭(结束包已触发)");
}

void start_capture(InFlight& in_flight, const Ctx& ctx) {
    const auto tapped_at = std::chrono::steady_clock::now();
    // The microphone before the configuration, which can take a while to read: what is said
    // meanwhile is recorded. A dictation refused for want of keys stops it again at once.
    auto [pcm_tx, pcm_rx] = voxlet_core::channel<audio::Pcm>(kPcmChannelCapacity);
    auto [started_tx, started_rx] = voxlet_core::oneshot<voxlet_core::Result<void>>();
    if (ctx.capture.try_send(CaptureCmd{CaptureCmd::Start{pcm_tx, std::move(started_tx), tapped_at}}) != TrySend::Ok) {
        log::err("[session] 采集线程已退出,无法开始录音");
        ctx.events.try_send(ev::Fatal{std::string(kCaptureThreadGone)});
        return;
    }
    auto config = ctx.deps->config.load();
    if (!config) {
        log::err("[session] 配置加载失败,无法开始录音:{:#}", config.error());
        in_flight.pcm_tx = std::move(pcm_tx);  // let go by the cancel that follows
        ctx.events.try_send(ev::Fatal{std::string(kConfigMissing)});
        return;
    }
    voxlet_core::spawn(ctx.runtime, watch_capture_start(std::move(started_rx), ctx.events));
    // The take gets the very blocks the service gets, teed here and written on its own thread.
    std::optional<LiveTake> take;
    std::optional<voxlet_core::OneshotReceiver<voxlet_core::Unit>> recording_over;
    if (ctx.deps->takes) {
        auto [take_tx, take_rx] = voxlet_core::unbounded_channel<audio::Pcm>();
        if ((take = LiveTake::start(*ctx.deps->takes, std::move(take_rx)))) {
            auto [asr_tx, asr_rx] = voxlet_core::channel<audio::Pcm>(kPcmChannelCapacity);
            auto [over_tx, over_rx] = voxlet_core::oneshot<voxlet_core::Unit>();
            voxlet_core::spawn(ctx.runtime,
                               tee_pcm(std::move(pcm_rx), std::move(asr_tx), std::move(take_tx), std::move(over_tx)));
            pcm_rx = std::move(asr_rx);
            recording_over.emplace(std::move(over_rx));
        }
    }
    // The running transcript goes to the pill as it comes, unless the user switched it off.
    auto recognition = ctx.deps->recognition;
    if (in_flight.live_text) in_flight.live_text->store(false);
    in_flight.live_text.reset();
    if (config->show_live_text) {
        auto open = std::make_shared<std::atomic<bool>>(true);
        recognition.on_text = [hud = ctx.hud, open](const std::string& text) {
            if (open->load()) hud.show_text(text);
        };
        in_flight.live_text = std::move(open);
    }
    // With a take, a service that fails does not cut the user off: the recording goes on into the
    // take, and the failure is told when it ends.
    auto asr = voxlet_core::spawn(ctx.runtime, recognition_task(config->asr, std::move(pcm_rx), ctx.events,
                                                                std::move(recognition), std::move(recording_over)));
    // The recording's length counts from before its limit starts, so a recording the limit stops
    // is never shorter than the limit.
    const auto started_at = std::chrono::steady_clock::now();
    auto timer = voxlet_core::spawn(ctx.runtime, recording_timer(ctx.deps->recording_limit, ctx.events));
    // Resolving, TCP and TLS for the polish call are paid while the user speaks, not after.
    if (ctx.deps->polish_connection_ahead)
        in_flight.polish_connection = voxlet_core::http::Preconnect::start(ctx.runtime, config->polish.endpoint);

    in_flight.take = std::move(take);
    in_flight.pcm_tx = std::move(pcm_tx);
    in_flight.asr_task = std::move(asr);
    in_flight.timer_task = std::move(timer);
    in_flight.config = std::move(*config);
    in_flight.started_at = started_at;
    in_flight.recorded.reset();
    in_flight.stopped_at.reset();
    in_flight.polished = false;
}

void stop_capture(InFlight& in_flight, const Ctx& ctx) {
    in_flight.stopped_at = std::chrono::steady_clock::now();
    if (auto started = std::exchange(in_flight.started_at, std::nullopt)) {
        in_flight.recorded = std::chrono::steady_clock::now() - *started;
    } else {
        in_flight.recorded.reset();
    }
    if (auto timer = std::exchange(in_flight.timer_task, std::nullopt)) timer->abort();
    voxlet_core::spawn(ctx.runtime, stop_capture(ctx.capture, std::exchange(in_flight.pcm_tx, {})));
}

void abort_tasks(InFlight& in_flight) {
    for (auto* task : {&in_flight.timer_task, &in_flight.asr_task, &in_flight.polish_task}) {
        if (auto t = std::exchange(*task, std::nullopt)) t->abort();
    }
    if (auto open = std::exchange(in_flight.live_text, nullptr)) open->store(false);
    in_flight.polish_connection = {};
}

void cancel_session(InFlight& in_flight, const Ctx& ctx) {
    abort_tasks(in_flight);
    // The capture stops on its own thread; nobody waits for its reply.
    auto [done_tx, done_rx] = voxlet_core::oneshot<voxlet_core::Unit>();
    ctx.capture.try_send(CaptureCmd{CaptureCmd::Stop{std::move(done_tx)}});
    in_flight.pcm_tx.reset();
    in_flight.config.reset();
    in_flight.started_at.reset();
    in_flight.recorded.reset();
    log::out("[session] CancelSession:已 abort 在途任务、丢弃采集");
}

// How the event ends the current dictation's take, if it does: Esc while recording throws it
// away; Esc once the words are spoken, or a failure, keeps it with a cause. A delivery settles
// it in `deliver`.
void settle_take(const state::Event& event, state::State before, InFlight& in_flight) {
    if (!in_flight.take || before == state::State::Idle) return;
    const auto* final_text = std::get_if<ev::AsrFinal>(&event);
    const bool esc = std::holds_alternative<ev::EscTap>(event);
    // A blank final: nothing was said, nothing to retry.
    const bool blank = final_text && before == state::State::Thinking && voxlet_core::text::is_blank(final_text->text);
    if ((esc && before == state::State::Recording) || blank) {
        in_flight.take->settle(TakeOutcome::Cancelled);
    } else if (esc) {
        // Often pressed because a service keeps the user waiting: the spoken words stay retryable.
        in_flight.take->settle(TakeOutcome::Failed, std::string(kEscKeptCause));
    } else if (const auto* fatal = std::get_if<ev::Fatal>(&event)) {
        in_flight.take->settle(TakeOutcome::Failed, fatal->message);
    } else {
        return;
    }
    in_flight.take.reset();
}

void abort_all(InFlight& in_flight) {
    abort_tasks(in_flight);
    in_flight.pcm_tx.reset();
}

}  // namespace

void execute_action(state::Action action, InFlight& in_flight, const Ctx& ctx) {
    // A failed paste's flash survives only the hide right behind it in the same action list.
    const bool keep_flash = std::exchange(in_flight.keep_flash, false);
    std::visit(overloaded{
                   [&](state::action::StartCapture&) { start_capture(in_flight, ctx); },
                   [&](state::action::StopCapture&) { stop_capture(in_flight, ctx); },
                   [&](state::action::HudRecording&) { ctx.hud.show_recording(); },
                   [&](state::action::HudThinking&) { ctx.hud.show_thinking(); },
                   [&](state::action::HudHide&) {
                       if (!keep_flash) ctx.hud.hide();
                   },
                   [&](state::action::HudFlash& a) { ctx.hud.flash(a.message); },
                   [&](state::action::Inject& a) { deliver(std::move(a.text), in_flight, ctx); },
                   [&](state::action::CancelSession&) { cancel_session(in_flight, ctx); },
               },
               action);
}

void run(const Deps& deps, hud::Hud hud, inject::LastResult last_result, asio::any_io_executor runtime,
         const std::stop_token& stop) {
    log::out("[session] orchestrator 启动(app: {})", deps.app_name);

    // Only a diagnostic: every recording loads the configuration afresh.
    if (auto config = deps.config.load()) {
        log::out("[session] 启动时诊断:配置可用 {:?}", *config);
    } else {
        log::err("[session] 启动时诊断:配置暂不可用(不影响后续录音,真正用于录音的配置在每次开始录音时重新读取):{:#}",
                 config.error());
    }
    log::out("[hotkey] ensure_accessibility() -> {}", deps.keys.usable());

    auto active = std::make_shared<std::atomic<bool>>(false);
    auto [events_tx, events_rx] = voxlet_core::unbounded_channel<state::Event>();
    auto [keys_tx, keys_rx] = voxlet_core::unbounded_channel<hotkey::HotkeyEvent>();
    if (auto spawned = deps.keys.spawn(std::move(keys_tx), active); !spawned) {
        log::err("[session] 启动 hotkey-tap 失败:{:?}(热键功能降级,app 其余功能继续运行)", spawned.error());
    }
    // Taps from outside the keyboard may still come; the bridge ends with the last sender.
    start_hotkey_bridge(std::move(keys_rx), events_tx);

    const Ctx ctx{spawn_capture_thread(deps.audio), std::move(hud),     events_tx,
                  std::move(last_result),           std::move(runtime), &deps};
    InFlight in_flight;
    state::State current = state::State::Idle;

    // The desktop never stops the loop; an embedding that does wakes it with a harmless event.
    std::stop_callback wake(stop, [tx = events_tx]() mutable { tx.try_send(ev::EscTap{}); });
    events_tx.reset();

    while (auto event = events_rx.recv()) {
        if (stop.stop_requested()) break;
        const std::string rendered = state::debug(*event);
        std::optional<std::string> polish_input;
        if (const auto* final_text = std::get_if<ev::AsrFinal>(&*event);
            final_text && voxlet_core::text::non_blank(final_text->text)) {
            polish_input = final_text->text;
        }
        settle_take(*event, current, in_flight);
        if (std::holds_alternative<ev::PolishOk>(*event)) in_flight.polished = true;
        if (std::holds_alternative<ev::PolishErr>(*event)) in_flight.polished = false;
        auto step = state::step(current, std::move(*event));
        current = step.next;
        active->store(current != state::State::Idle, std::memory_order_relaxed);
        active->notify_all();  // the hotkey thread takes or releases Esc at once
        log::out("[session] 事件 {} -> 状态 {} | 动作 {}", rendered, state::debug(current), state::debug(step.actions));
        for (auto& action : step.actions) execute_action(std::move(action), in_flight, ctx);
        if (polish_input) start_polish(std::move(*polish_input), in_flight, ctx);
        // A dictation that ended without a polish call leaves no connection open.
        if (current == state::State::Idle) {
            in_flight.polish_connection = {};
            if (auto open = std::exchange(in_flight.live_text, nullptr)) open->store(false);
        }
    }
    abort_all(in_flight);
}

void Orchestrator::spawn(Deps deps, hud::Hud hud, inject::LastResult last_result) {
    try {
        std::thread([deps = std::move(deps), hud = std::move(hud), last_result = std::move(last_result)]() mutable {
            voxlet_core::set_current_thread_name("session-orchestrator");
            std::optional<asio::thread_pool> runtime;
            try {
                runtime.emplace();
            } catch (const std::exception& e) {
                voxlet_core::panic("[session] 无法创建异步运行时", e.what());
            }
            run(deps, std::move(hud), std::move(last_result), runtime->get_executor());
        }).detach();
    } catch (const std::system_error& e) {
        voxlet_core::panic("[session] 启动 session-orchestrator 线程失败", e.what());
    }
}

}  // namespace dictova::session
