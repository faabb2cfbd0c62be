#include "voxlet_core/asr/client.hpp"

#include "net/connect.hpp"
#include "voxlet_core/json.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <variant>

namespace voxlet_core::asr::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<net::TlsStream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string fresh_request_id() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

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

bool is_end_of_stream(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct Connection::Impl {
    std::shared_ptr<asio::ssl::context> tls;  // declared first: outlives the stream that uses it
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;

    template <typename F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
    }

    // Drops the connection without a close handshake.
    // get_if, not visit: visit may throw, and this runs in destructors.
    void drop() noexcept {
        auto close = [](auto& s) {
            beast::error_code ignored;
            beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(s).socket().close(ignored);
        };
        if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws); plain && *plain) close(**plain);
        if (auto* tls_ws = std::get_if<std::unique_ptr<TlsWs>>(&ws); tls_ws && *tls_ws) close(**tls_ws);
    }

    asio::awaitable<Result<void>> send(const protocol::Bytes& frame) {
        auto [ec, n] = co_await visit([&](auto& s) { return s.async_write(asio::buffer(frame), use_tuple); });
        (void)n;
        if (ec) co_return Error(fmt::format("WebSocket 发送失败: {}", ec.message()));
        co_return ok();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<WsRequest> build_ws_request(const AsrConfig& config) {
    auto target = net::parse_url(config.endpoint, net::Scheme::WebSocket);
    if (!target) return target.error();
    WsRequest r;
    r.secure = target->secure;
    r.host = target->host;
    r.port = target->port;
    r.host_header = target->host_header;
    r.target = target->resource;

    auto add = [&r](std::string name, std::string value) -> Result<void> {
        if (auto c = http::check_header(name, value); !c) return c;
        r.headers.emplace_back(std::move(name), std::move(value));
        return ok();
    };
    Result<void> added;
    if (!config.token) {
        if (added) added = add("X-Api-App-Key", config.app_key);
        if (added) added = add("X-Api-Access-Key", config.access_key);
        if (added) added = add("X-Api-Resource-Id", config.resource_id);
    } else {
        added = add("Authorization", "Bearer " + *config.token);
    }
    if (added) added = add("X-Api-Request-Id", fresh_request_id());
    if (!added) return added.error();
    r.opening_json = json::dump_compact(build_config_json(config.hotwords));
    return r;
}

namespace {

template <typename Ws>
asio::awaitable<Result<http::Headers>> handshake(Ws& ws, const WsRequest& request) {
    // No time limits here: the caller bounds the whole recognition if it wants to.
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, request.host_header, request.target, use_tuple);
    if (ec == websocket::error::upgrade_declined) {
        const unsigned status = res.result_int();
        Error refusal(fmt::format("HTTP {} {}: {}", status, http::reason_phrase(status), text::clip(res.body())));
        if (status == 402) co_return std::move(refusal).with_kind(ErrorKind::CreditsExhausted);
        if (status == 401 || status == 403) co_return std::move(refusal).with_kind(ErrorKind::Refused);
        co_return refusal;
    }
    if (ec) co_return Error("WebSocket 握手失败", {ec.message()}).with_kind(ErrorKind::ConnectionFailed);
    ws.binary(true);
    http::Headers headers;
    for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return headers;
}

asio::awaitable<Result<Opened>> open(const WsRequest& request) {
    auto ex = co_await asio::this_coro::executor;
    net::Target target{request.secure, request.host, request.port, request.host_header, request.target};
    auto impl = std::make_unique<Connection::Impl>();
    Result<http::Headers> headers = Error("");
    if (!request.secure) {
        auto& ws = *impl->ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(ex));
        if (auto c = co_await net::connect_tcp(beast::get_lowest_layer(ws), target); !c) co_return c.error();
        headers = co_await handshake(ws, request);
    } else {
        auto ctx = net::client_tls_context();
        if (!ctx) co_return ctx.error();
        impl->tls = *ctx;
        auto& ws = *impl->ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(ex, *impl->tls));
        if (auto c = co_await net::connect_tcp(beast::get_lowest_layer(ws), target); !c) co_return c.error();
        if (auto h = co_await net::tls_handshake(ws.next_layer(), target); !h) co_return h.error();
        headers = co_await handshake(ws, request);
    }
    if (!headers) co_return headers.error();
    co_return Opened{Connection(std::move(impl)), std::move(*headers)};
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
            sent = co_await conn->impl().send(protocol::build_audio_packet(*block));
        } else if (std::holds_alternative<AudioEnd>(*event)) {
            sent = co_await conn->impl().send(protocol::build_last_packet());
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
        if (c) c->impl().drop();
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
    if (auto s = co_await conn->impl().send(protocol::build_full_client_request(protocol::as_bytes(request_json))); !s)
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

asio::awaitable<Result<Opened>> connect(const WsRequest& request) {
    auto opened = co_await open(request);
    if (!opened) co_return std::move(opened).error().context("ASR WebSocket 建连失败");
    co_return opened;
}

asio::awaitable<Result<std::optional<protocol::ServerFrame>>> next_frame_opt(Connection& connection) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await connection.impl().visit([&](auto& s) { return s.async_read(buffer, use_tuple); });
    (void)n;
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::optional<protocol::ServerFrame>();
        co_return Error(fmt::format("WebSocket 接收失败: {}", ec.message()));
    }
    const auto data = buffer.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const bool binary = connection.impl().visit([](auto& s) { return s.got_binary(); });
    if (!binary)
        co_return Error(fmt::format("意外的 WS 消息类型: Text({})", text::excerpt(bytes)));
    auto parsed = protocol::parse_server_frame(protocol::as_bytes(bytes));
    if (!parsed) co_return Error(parsed.error());
    co_return std::optional<protocol::ServerFrame>(std::move(*parsed));
}

asio::awaitable<Result<std::optional<protocol::Bytes>>> next_message(Connection& connection) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await connection.impl().visit([&](auto& s) { return s.async_read(buffer, use_tuple); });
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::optional<protocol::Bytes>();
        co_return Error(fmt::format("WebSocket 接收失败: {}", ec.message()));
    }
    if (!connection.impl().visit([](auto& s) { return s.got_binary(); }))
        co_return Error("意外的 WS 消息类型: Text");
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    co_return std::optional<protocol::Bytes>(protocol::Bytes(p, p + n));
}

asio::awaitable<Result<void>> send_frame(Connection& connection, const protocol::Bytes& frame) {
    co_return co_await connection.impl().send(frame);
}

asio::awaitable<Result<AsrResult>> recognize(AsrConfig config, Receiver<AudioBlock> audio, RecognizeOptions options) {
    auto request = build_ws_request(config);
    if (!request) co_return request.error();
    // Everything that touches the connection runs on one strand, whatever executor the caller has.
    const bool hosted = config.token.has_value();
    co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor),
                              run(std::move(*request), std::move(audio), options, hosted));
}

}  // namespace voxlet_core::asr::client
