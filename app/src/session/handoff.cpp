/*
 * Takes a final transcript through polishing and hands the result to the user. `start_polish`
 * spawns `run_polish`, which reports back through an event carrying either the polished text or
 * the raw transcript, so a failed service costs no words. `deliver` then applies replacements,
 * pastes, settles the take, appends to the history and stores the last result. The per-dictation
 * values it uses up are emptied from `InFlight` on the way.
 */
#include "session/internal.hpp"

#include "stats/stats.hpp"
#include "vocab/vocab.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

namespace dictova::session {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
namespace ev = state::event;
using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// A timeout too large for the clock means no deadline at all.
template <class Rep, class Period>
bool deadline_representable(std::chrono::duration<Rep, Period> timeout) {
    // Compared as floating-point seconds, since converting a huge timeout to the clock's own
    // integer ticks could overflow before the comparison.
    const auto room = std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
    return std::chrono::duration<double>(timeout) < std::chrono::duration<double>(room);
}

}  // namespace

// Parameters are taken by value because the coroutine runs on after `start_polish` has returned.
asio::awaitable<void> run_polish(voxlet_core::polish::PolishConfig settings, std::string transcript, EventSender events,
                                 voxlet_core::http::Preconnect connection) {
    const std::string limit = voxlet_core::text::debug_duration(settings.timeout);
    Result<std::string> polished = Error("润色未开始");
    if (deadline_representable(settings.timeout)) {
        const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.timeout);
        // `transcript` is not moved into the call, as the failure branches below still need it.
        polished = co_await voxlet_core::with_deadline_or(
            timeout, voxlet_core::polish::polish(settings, transcript, std::move(connection)),
            Error::format("超时({})", limit));
    } else {
        polished = co_await voxlet_core::polish::polish(settings, transcript, std::move(connection));
    }
    // The error kind changes just the log line; both failures send the raw transcript.
    if (!polished && polished.error().kind() == voxlet_core::ErrorKind::TimedOut) {
        log::err("[polish] 超时({}),降级用 ASR 原文", limit);
        events.try_send(ev::PolishErr{std::move(transcript)});
    } else if (!polished) {
        log::err("[polish] 失败,降级用 ASR 原文:{:#}", polished.error());
        events.try_send(ev::PolishErr{std::move(transcript)});
    } else {
        log::out("[polish] 完成:{}", *polished);
        events.try_send(ev::PolishOk{std::move(*polished)});
    }
}

void start_polish(std::string transcript, InFlight& in_flight, const Ctx& ctx) {
    if (!in_flight.config) {
        log::err("[session] 配置缺失,无法润色,直接降级用 ASR 原文");
        ctx.events.try_send(ev::PolishErr{std::move(transcript)});
        return;
    }
    // The settings are copied, because `deliver` still reads the configuration later. The exchange
    // leaves an empty connection behind, so the prepared one is used at most once.
    in_flight.polish_task =
        voxlet_core::spawn(ctx.runtime, run_polish(in_flight.config->polish, std::move(transcript), ctx.events,
                                                   std::exchange(in_flight.polish_connection, {})));
}

void deliver(std::string text, InFlight& in_flight, const Ctx& ctx) {
    // Done first, so that the paste, the history and the last result all carry the same text.
    if (in_flight.config) text = vocab::apply_replacements(in_flight.config->replacements, text);
    // Taken before the paste, so the latency leaves out the time pasting takes: a stop at 10.0 s
    // and a handover at 11.2 s record 1200 ms.
    const auto handed_over = std::chrono::steady_clock::now();
    // A failed paste does not return early; the text still reaches the history and the last
    // result.
    if (auto pasted = ctx.deps->paste.paste(text, ctx.runtime); !pasted) {
        log::err("[inject] 注入失败:{:#}", pasted.error());
        ctx.hud.flash(kPasteFailed);
        in_flight.keep_flash = true;
    } else {
        log::out("[inject] 已注入:{}", text);
    }

    // The text exists now (pasted, or waiting in the tray): the audio is no longer needed.
    if (auto take = std::exchange(in_flight.take, std::nullopt)) take->settle(TakeOutcome::Delivered);

    // The history counts the dictation whether or not the paste worked.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto recorded = std::exchange(in_flight.recorded, std::nullopt);
    stats::Record record;
    // A system clock set before the epoch would wrap to a huge unsigned number, so it is recorded
    // as 0.
    record.ts = since_epoch.count() < 0
                    ? 0
                    : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    record.duration_ms =
        recorded ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*recorded).count())
                 : 0;
    record.chars = voxlet_core::text::scalar_count(text);
    record.text = text;
    // Without a stop time, `latency_ms` keeps the record's default.
    if (auto stopped = std::exchange(in_flight.stopped_at, std::nullopt)) {
        record.latency_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(handed_over - *stopped).count());
    }
    record.polished = std::exchange(in_flight.polished, false);
    if (auto appended = stats::append(record); !appended) {
        log::err("[stats] 记录用量失败(不影响听写):{:#}", appended.error());
    }

    // Moved last, since the steps above still read `text`.
    ctx.last_result.set(std::move(text));
}

}  // namespace dictova::session
