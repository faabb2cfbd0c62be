#include "session/internal.hpp"

#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace dictova::session {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
namespace ev = state::event;
using voxlet_core::Result;
using voxlet_core::TrySend;
using voxlet_core::asr::AsrConfig;
using voxlet_core::asr::AsrResult;
using voxlet_core::asr::client::RecognizeOptions;

namespace {

// Relays live packets into the running attempt and keeps every one in the backlog. Never ends by
// itself: the recognition ending is what stops it (a packet taken just then still reaches the
// backlog, so a retry replays it).
asio::awaitable<void> forward_input(audio::PcmReceiver& input, audio::PcmSender& attempt_tx,
                                    std::vector<audio::Pcm>& backlog, bool& input_finished) {
    while (auto packet = co_await input.async_recv()) {
        backlog.push_back(*packet);
        // Never wait on the attempt: a full or finished one just misses the packet.
        if (attempt_tx) attempt_tx.try_send(std::move(*packet));
    }
    input_finished = true;
    attempt_tx.reset();  // the attempt sees the end of the audio and finishes
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<AsrResult>> attempt_while_recording(const AsrConfig& settings, RecognizeOptions options,
                                                           audio::PcmReceiver attempt_rx, audio::PcmSender& attempt_tx,
                                                           audio::PcmReceiver& input, std::vector<audio::Pcm>& backlog,
                                                           bool& input_finished) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (voxlet_core::asr::client::recognize(settings, std::move(attempt_rx), options) ||
                             forward_input(input, attempt_tx, backlog, input_finished));
    co_return std::move(std::get<0>(outcome));
}

// The running transcripts of all attempts as one: a retry hears the backlog from the start, so
// its text starts short again; what was shown stays until the retry's text is as long. Within
// one attempt a shorter text is a correction and passes. Runs on one attempt's strand at a time.
struct RunningText {
    std::function<void(const std::string&)> sink;
    std::size_t longest = 0;
    bool catching_up = false;

    void operator()(const std::string& text) {
        const auto length = voxlet_core::text::scalar_count(text);
        if (catching_up && length < longest) return;
        catching_up = false;
        longest = std::max(longest, length);
        sink(text);
    }
};

}  // namespace

asio::awaitable<Result<AsrResult>> recognize_with_retry(AsrConfig settings, audio::PcmReceiver input,
                                                        RecognizeOptions options) {
    std::shared_ptr<RunningText> running;
    if (options.on_text) {
        running = std::make_shared<RunningText>(RunningText{std::move(options.on_text)});
        options.on_text = [running](const std::string& text) { (*running)(text); };
    }
    std::vector<audio::Pcm> backlog;
    bool input_finished = false;
    int retries_left = 1;
    for (;;) {
        auto [attempt_tx, attempt_rx] = voxlet_core::channel<audio::Pcm>(kAttemptChannelCapacity);
        for (const auto& packet : backlog) {
            if (attempt_tx.try_send(packet) != TrySend::Ok) {
                log::err("[asr] 重放 backlog 到重试 channel 失败(容量不够,理论不应发生)");
                break;
            }
        }
        // co_await stays out of ?: — GCC 12 miscompiles a co_await inside a conditional expression.
        Result<AsrResult> result = voxlet_core::Error("识别未开始");
        if (input_finished) {
            attempt_tx.reset();
            result = co_await voxlet_core::asr::client::recognize(settings, std::move(attempt_rx), options);
        } else {
            result = co_await attempt_while_recording(settings, options, std::move(attempt_rx), attempt_tx, input,
                                                      backlog, input_finished);
            attempt_tx.reset();
        }
        // An aborted session ends here: its last error is the abort, not a reason to retry.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (!result && retries_left > 0) {
            --retries_left;
            log::err("[asr] 识别失败,重试 1 次:{:#}", result.error());
            if (running) running->catching_up = true;
            continue;
        }
        co_return result;
    }
}

std::string recognition_failure_message(const voxlet_core::Error& error, bool kept) {
    if (error.kind() == voxlet_core::ErrorKind::CreditsExhausted) return std::string(kCreditsExhausted);
    if (kept && error.kind() == voxlet_core::ErrorKind::ConnectionFailed) return std::string(kServiceUnreachable);
    return "语音识别失败:" + error.chain();
}

asio::awaitable<void> recognition_task(AsrConfig settings, audio::PcmReceiver input, EventSender events,
                                       RecognizeOptions options,
                                       std::optional<voxlet_core::OneshotReceiver<voxlet_core::Unit>> recording_over) {
    auto result = co_await recognize_with_retry(std::move(settings), std::move(input), options);
    if (result) {
        log::out("[asr] 终稿:{}", result->text);
        events.try_send(ev::AsrFinal{std::move(result->text)});
        co_return;
    }
    log::err("[asr] 识别失败(已重试 1 次):{:#}", result.error());
    if (recording_over) {
        log::out("[asr] 录音继续保存到本地,待录音结束后再报告失败");
        (void)co_await recording_over->async_recv();
    }
    events.try_send(ev::Fatal{recognition_failure_message(result.error(), recording_over.has_value())});
}

asio::awaitable<void> watch_capture_start(voxlet_core::OneshotReceiver<Result<void>> started, EventSender events) {
    auto reply = co_await started.async_recv();
    if (!reply) {
        log::err("[session] 采集线程未确认启动(可能已异常退出)");
        co_return;
    }
    if (!*reply) {
        log::err("[session] 麦克风启动失败:{:#}", reply->error());
        events.try_send(ev::Fatal{"麦克风启动失败:" + reply->error().chain()});
    }
}

asio::awaitable<void> recording_timer(std::chrono::steady_clock::duration limit, EventSender events) {
    co_await voxlet_core::sleep_for(limit);
    events.try_send(ev::RecordingTimeout{});
}

}  // namespace dictova::session
