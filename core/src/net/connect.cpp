/*
 * Turns a URL into a Target and opens a plain or TLS connection to it. open_stream takes the steps
 * in a fixed order: set up the stream, connect TCP, then shake hands when the target is secure.
 * Each step returns its failure as an Error with the cause attached, and the first failure ends
 * the opening. The Stream keeps its Target as origin, which same_origin can later compare with the
 * target of a request.
 */
#include "net/connect.hpp"

// GCC 12 at -O2 takes Asio's coroutine frame allocation (its own operator new and delete, a
// matching pair) for a mismatched one; nothing to fix here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace voxlet_core::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

Result<Target> parse_url(std::string_view url, Scheme kind) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return Error(fmt::format("无效的 URL: {}", url), {parsed.error().message()});
    const auto& u = *parsed;

    Target t;
    const std::string scheme = u.scheme();
    std::string lower;
    for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The scheme must fit the kind asked for: https is refused for a WebSocket, and wss for plain
    // HTTP.
    if (kind == Scheme::Http && (lower == "http" || lower == "https")) {
        t.secure = lower == "https";
    } else if (kind == Scheme::WebSocket && (lower == "ws" || lower == "wss")) {
        t.secure = lower == "wss";
    } else {
        return Error(fmt::format("无效的 URL: {}", url), {fmt::format("不支持的协议 \"{}\"", scheme)});
    }
    if (!u.has_authority() || u.encoded_host().empty())
        return Error(fmt::format("无效的 URL: {}", url), {"缺少主机名"});
    if (u.has_userinfo()) return Error(fmt::format("无效的 URL: {}", url), {"不支持在 URL 中写用户名或密码"});

    // The host is stored without the brackets of an IPv6 literal, as address parsing and
    // certificate checks need it, while host_header keeps them: "[::1]:8080" gives "::1" here and
    // "[::1]:8080" there.
    t.host = u.host_address();
    if (u.has_port()) {
        // Boost.URL reports 0 for a number that does not fit 16 bits, so port 70000 is refused
        // here along with an explicit 0 and a colon with no digits.
        if (u.port().empty() || u.port_number() == 0) return Error(fmt::format("无效的 URL: {}", url), {"端口无效"});
        t.port = u.port_number();
    } else {
        t.port = t.secure ? 443 : 80;
    }
    t.host_header = u.encoded_host_and_port();
    t.resource = u.encoded_target();
    // A request line needs a path, so an empty target becomes "/" and "?q=1" becomes "/?q=1".
    if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
    return t;
}

// Compares security, port and host without regard to case. The resource is left out, because one
// connection can serve any path of its origin.
bool same_origin(const Target& a, const Target& b) {
    if (a.secure != b.secure || a.port != b.port || a.host.size() != b.host.size()) return false;
    for (std::size_t i = 0; i < a.host.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
            return false;
    return true;
}

Result<std::shared_ptr<ssl::context>> client_tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("TLS 初始化失败", {ec.message()});
    // Without this, OpenSSL's client default would let the handshake succeed with a certificate
    // that fails verification.
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Error("TLS 初始化失败", {ec.message()});
    return ctx;
}

asio::awaitable<Result<void>> connect_tcp(beast::tcp_stream& stream, const Target& target) {
    tcp::resolver::results_type endpoints;
    if (is_ip_literal(target.host)) {
        // A literal needs no lookup. Wrapping it as resolver results lets the connect below treat
        // both cases alike.
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(asio::ip::make_address(target.host), target.port),
                                                        target.host, std::to_string(target.port));
    } else {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
        if (ec) {
            co_return Error(fmt::format("域名解析失败: {}", target.host), {ec.message()})
                .with_kind(ErrorKind::ConnectionFailed);
        }
        endpoints = std::move(found);
    }
    // Tries the endpoints in turn until one accepts, so a name with several addresses fails only
    // when all of them do.
    auto [ec, ep] = co_await stream.async_connect(endpoints, use_tuple);
    if (ec) {
        co_return Error(fmt::format("连接失败: {}", target.host_header), {ec.message()})
            .with_kind(ErrorKind::ConnectionFailed);
    }
    // Small frames (the closing packet, a request) go out at once rather than wait for an ACK.
    boost::system::error_code ignored;
    // A failure here costs only some delay, so it does not fail the connection.
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return ok();
}

// Needs a connected stream. The name or address to verify must be set before the handshake, which
// does the checking.
asio::awaitable<Result<void>> tls_handshake(TlsStream& stream, const Target& target) {
    SSL* ssl_handle = stream.native_handle();
    // SNI is for names only; an IP literal is checked against the certificate's IP entries.
    if (is_ip_literal(target.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str()) != 1)
            co_return Error("TLS 初始化失败", {"无法设置校验的 IP 地址"});
    } else {
        // The first call tells the server which name is wanted, and the second ties verification
        // to that name. Without the second, a valid certificate issued for another host would
        // pass.
        if (SSL_set_tlsext_host_name(ssl_handle, target.host.c_str()) != 1 ||
            SSL_set1_host(ssl_handle, target.host.c_str()) != 1)
            co_return Error("TLS 初始化失败", {"无法设置校验的主机名"});
    }
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) {
        std::vector<std::string> causes{ec.message()};
        const long verify = SSL_get_verify_result(ssl_handle);
        // The verification reason, such as an expired certificate, goes ahead of the general
        // handshake message.
        if (verify != X509_V_OK) causes.insert(causes.begin(), X509_verify_cert_error_string(verify));
        co_return Error(fmt::format("TLS 握手失败: {}", target.host_header), std::move(causes))
            .with_kind(ErrorKind::ConnectionFailed);
    }
    co_return ok();
}

asio::awaitable<Result<Stream>> open_stream(asio::any_io_executor executor, Target target) {
    if (!target.secure) {
        // The target moves into the stream, so the steps after this read s.origin and no longer
        // target.
        Stream s{std::move(target), nullptr, beast::tcp_stream(executor)};
        auto& tcp = std::get<beast::tcp_stream>(s.layer);
        if (auto c = co_await connect_tcp(tcp, s.origin); !c) co_return c.error();
        co_return s;
    }
    auto ctx = client_tls_context();
    if (!ctx) co_return ctx.error();
    const std::shared_ptr<ssl::context> context = std::move(*ctx);
    Stream s{std::move(target), context,
             std::variant<beast::tcp_stream, TlsStream>(std::in_place_type<TlsStream>, executor, *context)};
    auto& tls = std::get<TlsStream>(s.layer);
    // TCP is connected on the layer beneath TLS, and the handshake can run only over that
    // connection.
    if (auto c = co_await connect_tcp(tls.next_layer(), s.origin); !c) co_return c.error();
    if (auto h = co_await tls_handshake(tls, s.origin); !h) co_return h.error();
    co_return s;
}

}  // namespace voxlet_core::net
