// One recognition over the service's WebSocket: the opening request, then audio out and
// results in, one writer and one reader, until the final result.

#include "asr/connection.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <variant>

namespace voxlet_core::asr::client {
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The service's log id, or "" when it is not plain visible ASCII.
std::string printable_logid(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
    return std::string(value);
}

// An account without credits shows as an error whose code or text holds "402" (the hosted relay
// says so; the app has always read any such error as that).
Error service_error(std::string_view what, const protocol::ServerFrame::Error& e, bool /*hosted*/) {
    Error error(fmt::format("{}: code={} body={}", what, e.code, text::clip(e.message)));
    if (e.code == 402 || e.message.find("402") != std::string::npos)
        return std::move(error).with_kind(ErrorKind::CreditsExhausted);
    return error;
}

// What the main loop waits for: an audio block, the end of the audio, or what the reader got.
struct AudioEnd {};
using FrameRead = Result<std::optional<protocol::ServerFrame>>;
using Event = std::variant<AudioBlock, AudioEnd, FrameRead>;

// Parks a helper whose work is done until the group around it is cancelled.
asio::awaitable<void> park() {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(use_tuple);
}

// The one reader of the connection: each frame goes to the main loop; the loop never reads.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> conn, Sender<Event> events) {
    while (true) {
        auto frame = co_await next_frame_opt(*conn);
        const bool more = frame && frame->has_value();
        if (co_await events.async_send(Event(std::move(frame))) != TrySend::Ok || !more) break;
    }
    co_await park();
}

// Moves audio blocks from the recording's channel to the main loop, and says when it ended.
asio::awaitable<void> forward_audio(Receiver<AudioBlock> audio, Sender<Event> events) {
    while (true) {
        auto block = co_await audio.async_recv();
        if (!block) {
            (void)co_await events.async_send(Event(AudioEnd{}));
            break;
        }
        if (co_await events.async_send(Event(std::move(*block))) != TrySend::Ok) break;
    }
    co_await park();
}

// What one frame (or the reader's end) does to the recognition: nothing yet (nullopt), or its end.
std::optional<Result<AsrResult>> on_frame(FrameRead& read, AsrResult& latest, const RecognizeOptions& options,
                                          bool hosted) {
    if (!read) return std::move(read).error();
    if (!read->has_value()) return Error("ASR 连接在终稿前被关闭");
    const auto& frame = **read;
    if (const auto* e = frame.get_if<protocol::ServerFrame::Error>())
        return service_error("ASR 服务端错误", *e, hosted);
    if (const auto* r = frame.get_if<protocol::ServerFrame::Response>()) {
        // An undecodable or missing result leaves the previous one in force.
        if (const auto it = r->payload.find("result"); it != r->payload.end())
            if (auto decoded = decode_asr_result(*it)) {
                latest = std::move(*decoded);
                if (options.on_text) options.on_text(latest.text);
            }
        if (r->is_last) return latest;
    }
    return std::nullopt;
}

// A send can fail because the reader, at the same moment, took the server's close or last
// frames (the WebSocket layer then cancels the write). What the server said wins; the send
// error stands only when the reader has nothing better.
asio::awaitable<Result<AsrResult>> after_failed_send(Error send_error, Receiver<Event>& events, AsrResult& latest,
                                                     const RecognizeOptions& options, bool hosted) {
    while (true) {
        auto event = co_await with_deadline(std::chrono::seconds(1), events.async_recv());
        if (!event || !*event) co_return send_error;
        auto* read = std::get_if<FrameRead>(&**event);
        if (!read) continue;  // audio no longer matters
        if (!*read) co_return send_error;
        if (auto end = on_frame(*read, latest, options, hosted)) co_return std::move(*end);
    }
}

// The main loop: the only writer of the connection.
asio::awaitable<Result<AsrResult>> stream(std::shared_ptr<Connection> conn, Receiver<Event> events,
                                          RecognizeOptions options, bool hosted) {
    AsrResult latest;
    bool audio_finished = false;
    std::chrono::steady_clock::time_point final_deadline;
    while (true) {
        std::optional<Event> event;
        if (!audio_finished) {
            event = co_await events.async_recv();
        } else {
            const auto left = final_deadline - std::chrono::steady_clock::now();
            const bool overall = left < options.final_frame_timeout;
            auto got = co_await with_deadline(
                overall ? std::max(left, std::chrono::steady_clock::duration::zero()) : options.final_frame_timeout,
                events.async_recv());
            if (!got) {
                if (overall) {
                    co_return Error(fmt::format("等待 ASR 终稿超时(音频结束后共 {})",
                                                text::debug_duration(options.final_total_timeout)))
                        .with_kind(ErrorKind::TimedOut);
                }
                const auto waited = text::debug_duration(options.final_frame_timeout);
                co_return Error(fmt::format("等待 ASR 终稿超时({})", waited)).with_kind(ErrorKind::TimedOut);
            }
            event = std::move(*got);
        }
        if (!event) co_return Error("ASR 连接在终稿前被关闭");

        Result<void> sent;
        if (auto* block = std::get_if<AudioBlock>(&*event)) {
            sent = co_await send_frame(*conn, protocol::build_audio_packet(*block));
        } else if (std::holds_alternative<AudioEnd>(*event)) {
            sent = co_await send_frame(*conn, protocol::build_last_packet());
            audio_finished = true;
            final_deadline = std::chrono::steady_clock::now() + options.final_total_timeout;
        } else if (auto end = on_frame(std::get<FrameRead>(*event), latest, options, hosted)) {
            co_return std::move(*end);
        }
        if (!sent) co_return co_await after_failed_send(std::move(sent).error(), events, latest, options, hosted);
    }
}

// Dropped on every way out, cancellation included; never a close handshake.
struct DropGuard {
    std::shared_ptr<Connection> c;
    ~DropGuard() {
        if (c) drop(*c);
    }
};

// Connect, upgrade, the opening request and the service's acceptance of it.
asio::awaitable<Result<std::shared_ptr<Connection>>> start(const WsRequest& request, bool hosted) {
    auto opened = co_await connect(request);
    if (!opened) co_return std::move(opened).error();
    auto conn = std::make_shared<Connection>(std::move(opened->connection));
    DropGuard guard{conn};

    if (const auto* logid = http::find_header(opened->response_headers, "X-Tt-Logid"))
        log::err("[asr] logid: {}", printable_logid(*logid));

    // The opening request.
    const auto& request_json = request.opening_json;
    if (auto s = co_await send_frame(*conn, protocol::build_full_client_request(protocol::as_bytes(request_json))); !s)
        co_return s.error();

    // The first frame only says the service accepted the request; what it carries is dropped.
    auto first = co_await next_frame_opt(*conn);
    if (!first) co_return first.error();
    if (!first->has_value()) co_return Error("等首个响应时连接被关闭");
    if (const auto* e = (*first)->get_if<protocol::ServerFrame::Error>())
        co_return service_error("ASR 握手被拒", *e, hosted);
    guard.c.reset();
    co_return conn;
}

// A time limit as the user reads it: "5 秒", "0.5 秒".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} 秒", static_cast<double>(d.count()) / 1000.0);
}

asio::awaitable<Result<AsrResult>> run(WsRequest request, Receiver<AudioBlock> audio, RecognizeOptions options,
                                       bool hosted) {
    // A service that takes the connection and never answers would otherwise hold the dictation
    // forever; running out of time is a failed attempt like any other.
    auto started = co_await with_deadline(options.connect_timeout, start(request, hosted));
    if (!started)
        co_return Error(fmt::format("连接语音识别服务超时({}内未完成握手)", seconds_text(options.connect_timeout)))
            .with_kind(ErrorKind::TimedOut);
    if (!*started) co_return std::move(*started).error();
    auto conn = std::move(**started);
    DropGuard guard{conn};

    // Stream: one writer (the main loop), one reader, one audio relay.
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = channel<Event>(16);
    auto outcome = co_await (stream(conn, std::move(rx), options, hosted) || read_frames(conn, tx) ||
                             forward_audio(std::move(audio), tx));
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<Result<AsrResult>> recognize(AsrConfig config, Receiver<AudioBlock> audio, RecognizeOptions options) {
    auto request = build_ws_request(config);
    if (!request) co_return request.error();
    // Everything that touches the connection runs on one strand, whatever executor the caller has.
    const bool hosted = config.token.has_value();
    co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor),
                              run(std::move(*request), std::move(audio), options, hosted));
}

}  // namespace voxlet_core::asr::client
