// The recognition service's WebSocket: the upgrade request, the upgrade over one plain-or-TLS
// stream, and frames in and out.

#include "asr/connection.hpp"

#include "net/connect.hpp"
#include "voxlet_core/json.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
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

// One generator object must not be used from two threads at once, so each thread keeps its own and
// no lock is needed. It is built on a thread's first call and then reused.
std::string fresh_request_id() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// These codes mean the connection ended, not that reading failed: a WebSocket close, a plain TCP
// end, an end met by the HTTP parser, or a TLS peer that hung up without its closing alert. The
// read functions turn them into an empty optional and other codes into an Error.
bool is_end_of_stream(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Holds either a plain or a TLS stream. A new Impl starts with a null PlainWs pointer, so open()
// must put a stream in before visit or send is called.
struct Connection::Impl {
    std::shared_ptr<asio::ssl::context> tls;  // declared first: outlives the stream that uses it
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;

    // Hands f the stream itself, so f must compile for both kinds and return the same type for
    // both. decltype(auto) passes that result through unchanged, which lets callers co_await it.
    template <typename F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
    }

    // Drops the connection without a close handshake.
    // get_if, not visit: visit may throw, and this runs in destructors.
    void drop() noexcept {
        auto close = [](auto& s) {
            // Both calls take an error code so that they do not throw. The code is ignored because
            // the socket may already be closed.
            beast::error_code ignored;
            beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(s).socket().close(ignored);
        };
        if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws); plain && *plain) close(**plain);
        if (auto* tls_ws = std::get_if<std::unique_ptr<TlsWs>>(&ws); tls_ws && *tls_ws) close(**tls_ws);
    }

    // asio::buffer only points at frame, so the bytes must live until the co_await finishes; a
    // temporary in the caller's co_await expression does. Beast allows one write at a time, so a
    // second send must wait for the first.
    asio::awaitable<Result<void>> send(const protocol::Bytes& frame) {
        auto [ec, n] = co_await visit([&](auto& s) { return s.async_write(asio::buffer(frame), use_tuple); });
        (void)n;
        if (ec) co_return Error(fmt::format("WebSocket 发送失败: {}", ec.message()));
        co_return ok();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to delete it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Gathers the address, the checked headers and the opening JSON without touching the network, so a
// bad endpoint or header is reported before a connection is tried.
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
    // Starts as a success. The adds guarded by it are skipped after a failure, so the first error
    // is the one returned.
    Result<void> added;
    // Without a token the three key headers identify the account; with one, the bearer header
    // replaces all three.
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

// Upgrades a connected stream of either kind and returns the response headers, where start() looks
// for the log id. The options are set first because they must be in place when the handshake
// begins.
template <typename Ws>
asio::awaitable<Result<http::Headers>> handshake(Ws& ws, const WsRequest& request) {
    // No time limits here: the caller bounds the whole recognition if it wants to.
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The stream keeps the decorator, so it owns a copy of the headers rather than a reference to
    // the request.
    ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, request.host_header, request.target, use_tuple);
    // The server answered without upgrading, so res holds an ordinary HTTP reply. Its status picks
    // the error kind: 402 is CreditsExhausted, 401 and 403 are Refused, and another status, such
    // as 500, gets no kind here.
    if (ec == websocket::error::upgrade_declined) {
        const unsigned status = res.result_int();
        Error refusal(fmt::format("HTTP {} {}: {}", status, http::reason_phrase(status), text::clip(res.body())));
        if (status == 402) co_return std::move(refusal).with_kind(ErrorKind::CreditsExhausted);
        if (status == 401 || status == 403) co_return std::move(refusal).with_kind(ErrorKind::Refused);
        co_return refusal;
    }
    if (ec) co_return Error("WebSocket 握手失败", {ec.message()}).with_kind(ErrorKind::ConnectionFailed);
    // Beast sends text messages by default, but the frames are raw bytes.
    ws.binary(true);
    http::Headers headers;
    for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return headers;
}

// The stream first, then the upgrade on top of it.
asio::awaitable<Result<Opened>> open(const WsRequest& request) {
    // Named, not a temporary of the co_await's full expression: GCC 12 destroys such a one twice.
    const auto executor = co_await asio::this_coro::executor;
    net::Target target{request.secure, request.host, request.port, request.host_header, request.target};
    auto stream = co_await net::open_stream(executor, std::move(target));
    if (!stream) co_return stream.error();
    auto impl = std::make_unique<Connection::Impl>();
    impl->tls = std::move(stream->tls_context);
    Result<http::Headers> headers = Error("");
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream->layer)) {
        // The stream reaches its final place on the heap before the handshake. Moving impl into
        // the Connection later moves only a pointer, so the stream's address does not change.
        auto& ws = *impl->ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(std::move(*plain)));
        headers = co_await handshake(ws, request);
    } else {
        auto& tls = std::get<net::TlsStream>(stream->layer);
        auto& ws = *impl->ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(std::move(tls)));
        headers = co_await handshake(ws, request);
    }
    if (!headers) co_return headers.error();
    co_return Opened{Connection(std::move(impl)), std::move(*headers)};
}

}  // namespace

asio::awaitable<Result<Opened>> connect(const WsRequest& request) {
    auto opened = co_await open(request);
    if (!opened) co_return std::move(opened).error().context("ASR WebSocket 建连失败");
    co_return opened;
}

// Reads one whole message. The caller gets a frame, an empty optional when the connection ended,
// or an Error for a failed read, a text message or a frame that does not parse.
asio::awaitable<Result<std::optional<protocol::ServerFrame>>> next_frame_opt(Connection& connection) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await connection.impl().visit([&](auto& s) { return s.async_read(buffer, use_tuple); });
    (void)n;
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::optional<protocol::ServerFrame>();
        co_return Error(fmt::format("WebSocket 接收失败: {}", ec.message()));
    }
    // flat_buffer keeps the message in one contiguous block, so a single view covers it. The view
    // dies with the buffer, but the parsed frame owns its data.
    const auto data = buffer.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const bool binary = connection.impl().visit([](auto& s) { return s.got_binary(); });
    if (!binary) co_return Error(fmt::format("意外的 WS 消息类型: Text({})", text::excerpt(bytes)));
    auto parsed = protocol::parse_server_frame(protocol::as_bytes(bytes));
    if (!parsed) co_return Error(parsed.error());
    co_return std::optional<protocol::ServerFrame>(std::move(*parsed));
}

// Reads like next_frame_opt but returns the bytes unparsed. An empty message gives empty Bytes,
// which is not the same as the empty optional of an ended connection.
asio::awaitable<Result<std::optional<protocol::Bytes>>> next_message(Connection& connection) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await connection.impl().visit([&](auto& s) { return s.async_read(buffer, use_tuple); });
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::optional<protocol::Bytes>();
        co_return Error(fmt::format("WebSocket 接收失败: {}", ec.message()));
    }
    if (!connection.impl().visit([](auto& s) { return s.got_binary(); })) co_return Error("意外的 WS 消息类型: Text");
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    co_return std::optional<protocol::Bytes>(protocol::Bytes(p, p + n));
}

asio::awaitable<Result<void>> send_frame(Connection& connection, const protocol::Bytes& frame) {
    co_return co_await connection.impl().send(frame);
}

// The Impl and its stream object stay alive, so an operation still pending can finish with an
// error.
void drop(Connection& connection) noexcept { connection.impl().drop(); }

}  // namespace voxlet_core::asr::client
