#pragma once
// Connection steps shared by the HTTP client and the recognition WebSocket: URL → target,
// resolve → TCP connect, TLS with SNI and host-name verification against the system trust store,
// and the one plain-or-TLS stream they make.

#include "voxlet_core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace voxlet_core::net {

struct Target {
    bool secure = false;  // https / wss
    std::string host;     // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string host_header;  // host[:port] as the URL wrote it
    std::string resource;     // path and query; "/" when the URL has no path
};

// Whether a connection opened for `a` may carry a request for `b`: the same TLS setting, host
// (letter case aside) and port. The host is what TLS verified, so "localhost" is not 127.0.0.1.
bool same_origin(const Target& a, const Target& b);

enum class Scheme { Http, WebSocket };

// Accepts http/https (Scheme::Http) or ws/wss (Scheme::WebSocket) absolute URLs.
Result<Target> parse_url(std::string_view url, Scheme kind);

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// A client context that trusts the system roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context();

// Resolves (IP literals skip the resolver) and connects to each address in turn.
boost::asio::awaitable<Result<void>> connect_tcp(boost::beast::tcp_stream& stream, const Target& target);

// SNI, host-name (or IP) verification, then the TLS handshake.
boost::asio::awaitable<Result<void>> tls_handshake(TlsStream& stream, const Target& target);

// A connection opened to `origin`: TCP in the clear, or TLS over it. Idle, it may be moved into
// the layer above (a WebSocket).
struct Stream {
    Target origin;
    std::shared_ptr<boost::asio::ssl::context> tls_context;  // declared first: outlives the TLS stream
    std::variant<boost::beast::tcp_stream, TlsStream> layer;
};

// Resolve and TCP, then for a secure target the TLS handshake; the stream lives on `executor`.
boost::asio::awaitable<Result<Stream>> open_stream(boost::asio::any_io_executor executor, Target target);

}  // namespace voxlet_core::net
