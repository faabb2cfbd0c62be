/*
 * Serves each accepted connection in its own coroutine: the first bytes decide between TLS and
 * clear text, then a loop reads HTTP requests one after another from the same stream. An upgrade
 * request on one of the two recognition paths takes the stream out of that loop for good and hands
 * it to an AsrSession. Other requests are answered through handle_http, whose Reply can also ask
 * for a reset or a body cut short. The coroutines share one Peer by reference, for settings and
 * log entries, so it must outlive them all.
 */
#include "server.hpp"

#include "asr_session.hpp"
#include "routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>

namespace dictova::peer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this token a failed operation returns its error code as the first tuple element and doesn't
// throw, so the code after each await decides what a failure means.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Who may open a recognition session, as each service checks it at the upgrade.
// Returns the refusal (status and body), or nothing when the session may start.
std::optional<std::pair<unsigned, Json>> refusal(Peer& peer, const HttpRequest& req, const std::string& path,
                                                 const Json& s, Json& first_step) {
    // A scripted refusal comes before the account and key checks, so it applies whatever
    // credentials the client sent.
    if (s.contains("refuse")) {
        const Json& r = s["refuse"];
        return std::make_pair(r.value("status", 403u), r.value("body", Json{{"error", "scripted refusal"}}));
    }
    if (path == "/v1/asr") {
        const auto token = bearer(req);
        const auto account = token ? peer.account(*token) : std::nullopt;
        // A missing token and an unknown one get the same 401. An account with no credits left
        // still passes the upgrade: its 402 goes into first_step, so the client meets it as the
        // session's first step.
        if (!account) return std::make_pair(401u, Json{{"error", "invalid or missing token"}});
        // The relay's answer for an account without credits.
        if (account->value("credits", 0.0) <= 0.0)
            first_step = {
                {"send", "error"}, {"code", 402}, {"message", {{"error", "402 Payment Required: 额度已用完"}}}};
    } else {
        const std::string resource = header(req, "X-Api-Resource-Id");
        if (header(req, "X-Api-App-Key") != s.value("app_key", "") ||
            header(req, "X-Api-Access-Key") != s.value("access_key", ""))
            return std::make_pair(403u, Json{{"error", "[app_key/access_key] invalid auth token"}});
        if (resource != s.value("resource_id", ""))
            return std::make_pair(403u,
                                  Json{{"error", "[resource_id=" + resource + "] requested resource not granted"}});
    }
    if (s.value("require_request_id", true) && header(req, "X-Api-Request-Id").empty())
        return std::make_pair(400u, Json{{"error", "missing X-Api-Request-Id"}});
    return std::nullopt;
}

// Reads and drops whatever the client sends until it closes the connection.
template <typename Stream>
asio::awaitable<void> hold_until_closed(Stream& stream) {
    // The bytes are thrown away, so each read may overwrite the last one and a small buffer will
    // do.
    std::array<char, 512> sink;
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
        (void)n;
        if (ec) co_return;
    }
}

// Takes the stream by value because the connection belongs to the session from here on; the caller
// must not touch it again. The exits before the session starts each write their reason to the
// entry's "end".
template <typename Stream>
asio::awaitable<void> recognition(Peer& peer, Stream stream, HttpRequest req, std::string path) {
    // The number is taken before any check, so silent and refused attempts use one up and leave a
    // log entry too.
    const auto n = peer.next_asr_session();
    Json s = peer.asr_settings(n);
    // A logid in the settings counts only if it is a string; otherwise a fresh one is made. The
    // log entry, the response header and the session all get this same id.
    const std::string logid = s["logid"].is_string() ? s["logid"].get<std::string>() : asr_detail::fresh_logid();
    auto entry = peer.log_asr({{"session", n}, {"path", path}, {"headers", headers_json(req)}, {"logid", logid}});

    if (s.value("silent", false)) {
        // A service that takes the upgrade request and never answers it: the client must give up.
        peer.say("asr session " + std::to_string(n) + " left unanswered at the upgrade");
        // serve_http has switched the idle deadline off by now, so this waits as long as the
        // client does.
        co_await hold_until_closed(stream);
        (*entry)["end"] = "client left unanswered";
        peer.say("asr session " + std::to_string(n) + " ended: client left unanswered");
        co_return;
    }

    // A copy, because refusal() may replace it while it reads s; it is written back below once the
    // session is allowed.
    Json first = s["first"];
    if (auto refused = refusal(peer, req, path, s, first)) {
        // Refused at the upgrade, with a small JSON body, as the services do.
        (*entry)["status"] = refused->first;
        (*entry)["end"] = "refused";
        peer.say("asr session " + std::to_string(n) + " refused with " + std::to_string(refused->first));
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refused->first), req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.set("X-Tt-Logid", logid);
        res.body() = refused->second.dump();
        res.keep_alive(false);
        // Has to follow the body, since it works out Content-Length from it.
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, tuple);
        co_return;
    }
    s["first"] = first;

    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    // Must be set before async_accept, which sends the 101 response that carries this header.
    ws->set_option(
        websocket::stream_base::decorator([logid](websocket::response_type& res) { res.set("X-Tt-Logid", logid); }));
    // The HTTP loop has already read the upgrade request, so it is passed in here and not read
    // from the stream again.
    auto [ec] = co_await ws->async_accept(req, tuple);
    if (ec) {
        (*entry)["end"] = "handshake failed: " + ec.message();
        co_return;
    }
    (*entry)["status"] = 101;
    peer.say("asr session " + std::to_string(n) + " open on " + path);
    auto session = std::make_shared<AsrSession<websocket::stream<Stream>>>(peer, ws, std::move(s), entry, logid);
    co_await session->run();
    peer.say("asr session " + std::to_string(n) + " ended: " + entry->value("end", "?"));
}

// Stream is a plain tcp_stream or TLS over one; get_lowest_layer reaches the timer and the socket
// in both cases. The buffer may arrive with bytes read during TLS detection, and it is kept
// between rounds because one read can pull in the start of the next request.
template <typename Stream>
asio::awaitable<void> serve_http(Peer& peer, Stream stream, beast::flat_buffer buffer, bool tls) {
    auto logged = peer.log_connection(tls);
    const std::size_t id = (*logged)["id"];
    while (true) {
        // A parser handles one message only, hence a new one each round. A body over 64 MiB is a
        // read error and ends the connection.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        // A connection left without a request for too long is closed, as services close idle ones.
        const long idle_ms = peer.section("connections").value("idle_close_ms", 0L);
        // The deadline covers the whole request, not just its first byte: with idle_close_ms at
        // 500, a request still arriving after 500 ms is cut off as well. Zero or no setting means
        // no limit.
        if (idle_ms > 0) beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(idle_ms));
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple);
        (void)n;
        // Without this the idle deadline would also run during the handling, the reply or a long
        // recognition session.
        beast::get_lowest_layer(stream).expires_never();
        if (ec == beast::error::timeout) peer.say("connection " + std::to_string(id) + " closed: idle");
        // A client's ordinary close arrives as an end-of-stream error, so it ends the loop here
        // too.
        if (ec) co_return;
        HttpRequest req = parser.release();
        const std::string path = path_of(req);
        // Only requests outside /_peer/ are counted, and the control mark needs a count of 0. A
        // connection that asks for /v1/me and then /_peer/log keeps a count of 1 and isn't marked.
        if (path.starts_with("/_peer/") && (*logged)["requests"] == 0) (*logged)["control"] = true;
        if (!path.starts_with("/_peer/")) (*logged)["requests"] = (*logged)["requests"].get<int>() + 1;

        if (websocket::is_upgrade(req) && (path == "/api/v3/sauc/bigmodel_async" || path == "/v1/asr")) {
            co_await recognition(peer, std::move(stream), std::move(req), path);
            co_return;
        }

        Reply reply = co_await handle_http(peer, req, id);
        if (reply.drop) {
            auto& sock = beast::get_lowest_layer(stream).socket();
            boost::system::error_code ignored;
            // Lingering for zero seconds makes close send a TCP reset in place of the normal
            // shutdown.
            sock.set_option(asio::socket_base::linger(true, 0), ignored);
            sock.close(ignored);
            co_return;
        }
        if (reply.truncate) {
            // A head that promises more body than ever comes.
            const std::string raw = "HTTP/1.1 " + std::to_string(reply.status) +
                                    " Scripted\r\nContent-Length: " + std::to_string(reply.body.size() + 100) +
                                    "\r\n\r\n" + reply.body;
            // Written by hand because prepare_payload would announce the true size. For a 20-byte
            // body the head says 120, and the return then closes the connection 100 bytes short.
            co_await asio::async_write(stream, asio::buffer(raw), tuple);
            co_return;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
        if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
        // set() replaces a field of the same name, so a Content-Type listed here wins over
        // content_type, and of repeated names the last one stays.
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, tuple);
        (void)wn;
        if (wec || !res.keep_alive()) co_return;
    }
}

asio::awaitable<void> connection(Peer& peer, tcp::socket socket, std::shared_ptr<ssl::context> tls) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (tls) {
        // Detection leaves what it read in the buffer, which must be passed on to the next layer
        // or the client's first bytes are lost.
        auto [ec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, tuple);
        if (ec) co_return;
        if (is_tls) {
            ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
            // The handshake starts from the bytes already buffered, and `used` tells how many of
            // them it took; just those are dropped afterwards.
            auto [hec, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), tuple);
            if (hec) {
                peer.say("TLS handshake failed: " + hec.message());
                co_return;
            }
            buffer.consume(used);
            co_await serve_http(peer, std::move(secure), std::move(buffer), true);
            co_return;
        }
    }
    co_await serve_http(peer, std::move(stream), std::move(buffer), false);
}

}  // namespace

asio::awaitable<void> serve(Peer& peer, tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec) co_return;
        // A script with a wrong type ends its connection, and says so.
        auto report = [&peer](const std::exception_ptr& e) {
            // co_spawn calls this when the coroutine ends, with a null pointer if nothing was
            // thrown.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                peer.say(std::string("connection failed: ") + x.what());
            }
        };
        // Not awaited, so the next accept starts at once and connections run side by side; an
        // exception in one goes to report and leaves this loop running.
        asio::co_spawn(acceptor.get_executor(), connection(peer, std::move(socket), tls), report);
    }
}

}  // namespace dictova::peer
