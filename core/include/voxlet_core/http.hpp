#pragma once
// The one HTTP(S) client of the program: a fresh connection per request, no proxy of any kind
// (http_proxy, https_proxy and ALL_PROXY are ignored), server certificates checked against the
// system trust store with SNI and host-name verification (SSL_CERT_FILE lets tests trust their
// own CA), one total time limit per request and a cap on the body size.

#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxlet_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url{};  // http:// or https://
    Headers headers{};  // values are checked for control characters before anything is sent
    std::string body{};
    std::chrono::milliseconds timeout{10'000};  // total: connect, send and receive
    std::size_t max_body = 16 * 1024 * 1024;
    // When the head arrived but the body could not be read whole (cut off, over max_body), give
    // the head with `body_error` set instead of failing.
    bool keep_head_on_body_error = false;
};

struct Response {
    unsigned status = 0;
    std::string reason{};  // standard reason phrase of `status` ("Unauthorized")
    Headers headers{};
    std::string body{};
    std::optional<std::string> body_error{};  // only with keep_head_on_body_error
};

// A connection opened ahead of the one request it is for, so that the request pays only its own
// round trip: resolving, TCP and TLS start at once on `executor`, which must outlive it. Dropping
// it closes the connection, or stops the opening.
class Preconnect {
public:
    Preconnect();  // nothing opened: the request connects afresh
    static Preconnect start(const boost::asio::any_io_executor& executor, std::string_view url);
    Preconnect(Preconnect&&) noexcept;
    Preconnect& operator=(Preconnect&&) noexcept;
    ~Preconnect();

    struct Opening;

private:
    friend boost::asio::awaitable<Result<Response>> send(Request request, Preconnect connection);
    std::unique_ptr<Opening> opening_;
};

// Fails only when no complete response arrived (bad URL, resolve, connect, TLS, timeout, size cap;
// see keep_head_on_body_error); any status code is a success here.
boost::asio::awaitable<Result<Response>> send(Request request);

// The same over `connection` when it was opened for the request's scheme, host and port; on a
// fresh connection when it was not, when it failed to open, or when it failed before a byte of the
// answer came back (a server closes connections left idle). The wait for an opening still under
// way counts against the request's timeout.
boost::asio::awaitable<Result<Response>> send(Request request, Preconnect connection);

// The same for plain threads: runs the request on a private event loop and waits for it.
Result<Response> send_blocking(Request request);

// "OK", "Unauthorized", "Too Many Requests" …; "" for codes without a standard phrase.
std::string reason_phrase(unsigned status);

// A header value may hold no control character other than horizontal tab (bytes 0x00–0x08,
// 0x0A–0x1F, 0x7F); the name must be a non-empty token. The error names the header, never the
// value (it may be a secret).
Result<void> check_header(std::string_view name, std::string_view value);

// True when `url` is clear text (http:// or ws://, in any letter case) to a host other than this
// machine's loopback (127.0.0.0/8, ::1, "localhost"): whatever it carries can be read on the way.
// A clear-text URL that does not parse counts too; https://, wss:// and other schemes do not.
bool clear_text_beyond_loopback(std::string_view url);

// The first value of `name` (case-insensitive), if any.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace voxlet_core::http
