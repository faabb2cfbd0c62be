/*
 * Runs the relay's HTTP server on a thread pool while the calling thread waits for a signal. An
 * accepted socket goes from accept_loop to a coroutine on its own strand, through connection with
 * its optional TLS handshake, to serve_http, which gives a speech upgrade to relay_asr and other
 * requests to handle_http. The coroutines share one Service by reference, and Connections keeps
 * what is needed to cancel them. The order in serve matters: listen, print the port, settle old
 * sessions, then accept; at a stop, close the acceptors, cancel the connections, wait, join the
 * pool and settle the rest.
 */
#include "server.hpp"

#include "asr_relay.hpp"
#include "routes.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace dictova::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Operations awaited with this token return their error code in a tuple, so that a client hanging
// up is an ordinary branch and not an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The connections being served, so that a stop can end each on its own strand.
class Connections {
public:
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    // The signal is shared because its holders end in no fixed order: this entry, the completion
    // handler of the coroutine, and a stop already posted to the strand.
    struct Entry {
        Strand strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    // Ids only count up, so a late remove cannot hit a newer connection.
    std::uint64_t add(Entry e) {
        const std::lock_guard lock(mutex_);
        live_.emplace(next_, std::move(e));
        return next_++;
    }
    void remove(std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        live_.erase(id);
    }
    std::size_t size() {
        const std::lock_guard lock(mutex_);
        return live_.size();
    }
    // Called from the thread that runs serve, and a cancellation signal is not thread-safe, so
    // each emit is posted to the strand of its connection. The posted lambda owns a copy of the
    // signal: the entry may be removed before it runs. Terminal is the type a coroutine started by
    // co_spawn reacts to by default.
    void stop_all() {
        const std::lock_guard lock(mutex_);
        for (auto& [id, e] : live_)
            asio::post(e.strand, [s = e.signal] { s->emit(asio::cancellation_type::terminal); });
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> live_;
    std::uint64_t next_ = 0;
};

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8443" gives the
// host "[::1]", which then loses its brackets, and port 8443. An empty host, as in ":8443",
// listens on all IPv4 addresses. Host names are not resolved, so "localhost:8443" gives nothing,
// as does text without a colon.
std::optional<tcp::endpoint> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) return std::nullopt;
    try {
        // Throws when no number follows the colon or it is too large for the type; the catch turns
        // both into nothing.
        const auto port = std::stoul(text.substr(colon + 1));
        // Checked before the cast, which would turn 65536 into port 0.
        if (port > 65535) return std::nullopt;
        return tcp::endpoint(address, static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Serves the requests of one connection in turn, over plain TCP and TLS alike; get_lowest_layer
// finds the TCP stream that carries the timer under either type. The stream is owned here, so
// returning closes the connection unless relay_asr has taken it over.
template <typename Stream>
asio::awaitable<void> serve_http(Service& service, Stream stream, std::string client) {
    // Kept across requests: one read may also take in the start of the next request, which must
    // still be there on the next turn.
    beast::flat_buffer buffer;
    while (true) {
        // A parser takes one message only, so each turn needs a new one, with its limit set before
        // the read.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(service.options.max_body);
        // A slow or silent client is given one time limit for the whole request.
        beast::get_lowest_layer(stream).expires_after(service.options.request_timeout);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple);
        (void)n;
        if (ec == bhttp::error::body_limit) {
            service.metrics.refused(RefusalReason::BadRequest);
            Reply r = error_reply(413, "request body too large");
            // The request was not fully read, so no version or keep-alive is copied from it: the
            // answer is HTTP/1.1 and ends the connection.
            bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
            res.set(bhttp::field::content_type, r.content_type);
            res.body() = r.body;
            res.keep_alive(false);
            res.prepare_payload();
            (void)co_await bhttp::async_write(stream, res, tuple);
            // The client may still be sending the body: read it away for a moment, so that the
            // close does not reset the connection before the answer is read.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
            std::array<char, 16 * 1024> sink{};
            // Ends at the first of three things: a read error or end of stream, the two seconds,
            // which cover the whole loop and not each read, or 16 times the body limit (4 MiB at
            // the default of 256 KiB).
            for (std::size_t drained = 0; drained < 16 * service.options.max_body;) {
                auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple);
                if (rec) break;
                drained += got;
            }
            co_return;
        }
        // A closed connection, a timeout and a malformed request all end here without an answer.
        if (ec) co_return;
        HttpRequest req = parser.release();
        const std::string target(req.target());
        // The query is cut off before the comparison, so "/v1/asr?x=1" matches too; without a '?'
        // find gives npos and the whole target is compared. The same path without an upgrade goes
        // to handle_http.
        if (beast::websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/v1/asr") {
            // The stream is moved away, so the loop cannot go on afterwards.
            co_await relay_asr(service, std::move(stream), std::move(req));
            co_return;
        }
        Reply reply = co_await handle_http(service, req, client);
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
        res.set(bhttp::field::content_type, reply.content_type);
        res.set(bhttp::field::cache_control, "no-store");
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        // Must follow prepare_payload: the answer to HEAD then keeps the Content-Length of the
        // body it leaves out.
        if (req.method() == bhttp::verb::head) res.body().clear();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, tuple);
        (void)wn;
        if (wec || !res.keep_alive()) co_return;
    }
}

// A null tls means clear text. The pointer is held by value, so the context lasts as long as the
// connection.
asio::awaitable<void> connection(Service& service, tcp::socket socket, std::shared_ptr<ssl::context> tls) {
    // The client may be gone already; that is left for the first read or the handshake to report.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    const std::string client = peer.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    if (!tls) {
        co_await serve_http(service, std::move(stream), client);
        co_return;
    }
    ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
    // The handshake gets a time limit of its own, and serve_http sets a new one for the first
    // request.
    beast::get_lowest_layer(secure).expires_after(service.options.request_timeout);
    if (auto [ec] = co_await secure.async_handshake(ssl::stream_base::server, tuple); ec) co_return;
    co_await serve_http(service, std::move(secure), client);
}

asio::awaitable<void> accept_loop(Service& service, tcp::acceptor& acceptor, asio::thread_pool& pool,
                                  std::shared_ptr<ssl::context> tls, Connections& live) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        // Closing the acceptor ends the loop: a pending accept reports operation_aborted, and
        // is_open covers a close that falls between two accepts.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;  // out of descriptors and the like: the next accept may work
        auto strand = asio::make_strand(pool.get_executor());
        auto signal = std::make_shared<asio::cancellation_signal>();
        // Registered before the coroutine starts. It could end at once on another pool thread, and
        // a remove ahead of its add would leave an entry that serve waits for in vain.
        const auto id = live.add({strand, signal});
        asio::co_spawn(strand, connection(service, std::move(socket), tls),
                       asio::bind_cancellation_slot(signal->slot(), [&live, id, signal](const std::exception_ptr&) {
                           // Runs however the coroutine ended; an exception is dropped, so it
                           // costs this connection alone. Capturing the signal keeps its slot
                           // valid until now.
                           live.remove(id);
                       }));
    }
}

// Answers one client at a time and closes after each answer, so a silent client holds up the next
// for at most the five seconds, which cover both read and write.
asio::awaitable<void> metrics_loop(Service& service, tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        beast::tcp_stream stream(std::move(socket));
        stream.expires_after(std::chrono::seconds(5));
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        if (auto [rec, n] = co_await bhttp::async_read(stream, buffer, req, tuple); rec) continue;
        const bool found = req.target() == "/metrics";
        bhttp::response<bhttp::string_body> res{found ? bhttp::status::ok : bhttp::status::not_found, req.version()};
        res.set(bhttp::field::content_type, "text/plain; version=0.0.4");
        res.body() = found ? service.metrics.render() : "not found\n";
        res.keep_alive(false);
        res.prepare_payload();
        (void)co_await bhttp::async_write(stream, res, tuple);
    }
}

// Sessions whose process died without settling them, wherever it ran: settled from their last
// record once they have been silent long enough.
asio::awaitable<void> reconcile_loop(Service& service) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // Waking at half the limit bounds the delay: with a limit of 60,000 ms it looks every
        // 30,000, so a session is found at most about 90,000 ms after its last record. A failed
        // round is logged and the next one tries again.
        timer.expires_after(std::chrono::milliseconds(service.options.limits.stale_after / 2));
        if (auto [ec] = co_await timer.async_wait(tuple); ec) co_return;
        const Millis now = now_ms();
        if (auto r = service.ledger.reconcile("", now - service.options.limits.stale_after, now); !r)
            voxlet_core::log::err("[relay] 结算遗留会话失败: {:#}", r.error());
        else if (*r > 0)
            voxlet_core::log::out("[relay] settled {} sessions left by a stopped relay", *r);
    }
}

// Throws when the address cannot be used, which serve turns into exit status 1. The address is
// reused so that a restart can bind while old connections linger in TIME_WAIT; the option has to
// be set before bind.
tcp::acceptor listen_on(asio::thread_pool& pool, const tcp::endpoint& at) {
    tcp::acceptor acceptor(pool.get_executor());
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    return acceptor;
}

}  // namespace

// Returns 2 for an address it cannot parse, before anything is started, 1 for a failure while
// starting or running, and 0 after a stop by signal.
int serve(Service& service) {
    auto& o = service.options;
    const auto at = parse_endpoint(o.listen);
    if (!at) {
        voxlet_core::log::err("dictova-relay: --listen 应为 HOST:PORT: {}", o.listen);
        return 2;
    }
    std::optional<tcp::endpoint> metrics_at;
    if (!o.metrics_listen.empty()) {
        metrics_at = parse_endpoint(o.metrics_listen);
        if (!metrics_at) {
            voxlet_core::log::err("dictova-relay: --metrics 应为 HOST:PORT: {}", o.metrics_listen);
            return 2;
        }
    }
    std::shared_ptr<ssl::context> tls;
    // Declared outside the try block so that the catch can stop and join it.
    asio::thread_pool pool(o.threads);
    try {
        if (!o.tls_cert.empty()) {
            tls = std::make_shared<ssl::context>(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(o.tls_cert);
            // Loaded after the certificate, so that OpenSSL can reject a key that does not belong
            // to it.
            tls->use_private_key_file(o.tls_key, ssl::context::pem);
        } else if (!at->address().is_loopback()) {
            voxlet_core::log::err("[relay] 警告:没有 TLS 而监听 {}; 应用只接受本机的明文地址,请放在 TLS 反向代理之后",
                                  o.listen);
        }
        auto acceptor = listen_on(pool, *at);
        std::optional<tcp::acceptor> metrics;
        if (metrics_at) metrics.emplace(listen_on(pool, *metrics_at));

        // The port on the first line of standard output (useful with port 0).
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        // Standard output to a file or pipe is buffered, and a parent waiting for the port would
        // not see it. The socket already listens, so a client that connects now waits in the
        // backlog until accept_loop runs.
        std::fflush(stdout);
        // Sessions this process left open when it last stopped (a crash, a kill) are settled before
        // any new one opens.
        const Millis now = now_ms();
        if (auto r = service.ledger.reconcile(o.instance, now - o.limits.stale_after, now); !r) {
            voxlet_core::log::err("dictova-relay: 结算遗留会话失败: {:#}", r.error());
            pool.stop();
            pool.join();
            return 1;
        } else if (*r > 0) {
            voxlet_core::log::out("[relay] settled {} sessions left open by an earlier run", *r);
        }

        Connections live;
        asio::co_spawn(pool, accept_loop(service, acceptor, pool, tls, live), asio::detached);
        if (metrics) asio::co_spawn(pool, metrics_loop(service, *metrics), asio::detached);
        // The timer loop has no acceptor to close, so it needs a signal of its own to end.
        asio::cancellation_signal stop_reconcile;
        asio::co_spawn(pool, reconcile_loop(service), asio::bind_cancellation_slot(stop_reconcile.slot(), asio::detached));

        voxlet_core::log::out("[relay] serving on {} ({}, instance {}, database {})",
                              acceptor.local_endpoint().address().to_string() + ":" +
                                  std::to_string(acceptor.local_endpoint().port()),
                              tls ? "TLS" : "clear text", o.instance, service.ledger.kind());

        // Stop: no new connections, every session ended and settled, then out.
        asio::signal_set signals(pool, SIGINT, SIGTERM);
        auto [stop_tx, stop_rx] = voxlet_core::oneshot<int>();
        signals.async_wait([tx = std::move(stop_tx)](const boost::system::error_code&, int sig) mutable { tx.send(sig); });
        // This thread is not one of the pool's, so blocking here holds up no connection.
        const int sig = stop_rx.recv().value_or(0);
        voxlet_core::log::out("[relay] stopping (signal {})", sig);
        asio::post(acceptor.get_executor(), [&] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            if (metrics) metrics->close(ignored);
            stop_reconcile.emit(asio::cancellation_type::terminal);
        });
        live.stop_all();
        // Connections remove themselves as they end; they get 100 times 50 ms, five seconds,
        // before the pool is stopped under those that remain.
        for (int i = 0; i < 100 && live.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.stop();
        pool.join();
        const Millis end = now_ms();
        // Runs after the join, when no pool thread can still be writing to a session.
        if (auto r = service.ledger.reconcile(o.instance, end - o.limits.stale_after, end); r && *r > 0)
            voxlet_core::log::out("[relay] settled {} sessions at stop", *r);
    } catch (const std::exception& e) {
        voxlet_core::log::err("dictova-relay: {}", e.what());
        pool.stop();
        pool.join();
        return 1;
    }
    return 0;
}

}  // namespace dictova::relay
