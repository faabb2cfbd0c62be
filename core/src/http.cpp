/*
 * Sends one HTTP/1.1 request and gathers the whole answer in memory under size caps. send parses
 * the URL, builds the message and runs exchange under the request's timeout. exchange first uses a
 * connection opened ahead if it fits the origin; without one, or when that one fails before any
 * answer, it opens a new connection. Opening ahead is a spawned task owned by a Preconnect, and
 * passing the Preconnect to send hands the connection over.
 */
#include "voxlet_core/http.hpp"

#include "net/connect.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace voxlet_core::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Names are not resolved: only "localhost" in any case and IP literals in a loopback range count,
// so another name that leads to this machine does not.
bool is_loopback_host(const std::string& host) {
    if (lower_ascii(host) == "localhost") return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'G' (0x47) becomes 'g' (0x67), while '@'
    // (0x40) becomes 0x60, just below 'a', and stays out.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

using HttpRequest = bhttp::request<bhttp::string_body>;

// How one exchange went: the answer, or the failure and whether any of an answer came back.
struct Attempt {
    Result<Response> result;
    bool answered = false;
};

// Writes req and reads one answer on a connected stream. A failed write leaves answered false,
// which lets exchange try again on a new connection.
template <typename Stream>
asio::awaitable<Attempt> exchange_on(Stream& stream, HttpRequest& req, std::size_t max_body, bool keep_head) {
    // Send the request.
    auto [wec, written] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)written;
    if (wec) co_return Attempt{Error("发送请求失败", {wec.message()})};

    // Read the answer under the size caps.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(max_body);
    auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    // Bytes may sit in the buffer before the parser has accepted any, so both places are checked.
    const bool answered = parser.got_some() || buffer.size() > 0;
    if (rec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
        // A TLS peer that ends an EOF-delimited body without close_notify.
        rec = {};
        // put_eof completes a body that runs to the end of the connection, but sets rec again when
        // a Content-Length or chunked body was cut short, so a truncated answer still fails below.
        parser.put_eof(rec);
    }
    std::optional<Error> failure;
    if (rec == bhttp::error::body_limit) failure = Error(fmt::format("响应体超过上限({} 字节)", max_body));
    else if (rec == bhttp::error::header_limit) failure = Error("响应头过大");
    else if (rec) failure = Error("读取响应失败", {rec.message()});
    // With keep_head, a failure after the complete header still yields a Response: status and
    // headers are filled in, body stays empty and body_error says why. Before the header is
    // complete there is nothing to keep, so the failure is returned.
    if (failure && !(keep_head && parser.is_header_done())) co_return Attempt{std::move(*failure), answered};

    auto msg = parser.release();
    Response out;
    out.status = msg.result_int();
    // The phrase comes from the status code, not from the text the server sent.
    out.reason = reason_phrase(out.status);
    // A field that occurs twice, such as Set-Cookie, gives two entries here.
    for (const auto& field : msg)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (failure) out.body_error = failure->chain();
    else out.body = std::move(msg.body());
    co_return Attempt{std::move(out), true};
}

asio::awaitable<Attempt> exchange_over(net::Stream& c, HttpRequest& req, std::size_t max_body, bool keep_head) {
    // Plain and TLS streams yield the same awaitable type, so one visit serves both layers. The
    // request is passed by reference and must outlive the exchange.
    co_return co_await std::visit([&](auto& stream) { return exchange_on(stream, req, max_body, keep_head); }, c.layer);
}

asio::awaitable<void> open_ahead(asio::any_io_executor ex, net::Target target,
                                 OneshotSender<Result<net::Stream>> ready) {
    ready.send(co_await net::open_stream(std::move(ex), std::move(target)));
}

}  // namespace

// The opening task and where its connection comes; an opening nobody waits for any more stops.
struct Preconnect::Opening {
    Opening(TaskHandle t, OneshotReceiver<Result<net::Stream>> r) : task(std::move(t)), ready(std::move(r)) {}
    // NOLINTNEXTLINE(bugprone-exception-escape): only allocation failures get out; terminating is right for them
    ~Opening() { task.abort(); }
    // Neither copied nor moved, so the task is aborted once, by its single owner.
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    Opening(Opening&&) = delete;
    Opening& operator=(Opening&&) = delete;

    TaskHandle task;
    OneshotReceiver<Result<net::Stream>> ready;
};

namespace {

// The connection opened ahead, when it is one for `target`; nothing when there is none, it did
// not open, or it belongs to another origin.
asio::awaitable<std::optional<net::Stream>> take_opened(std::unique_ptr<Preconnect::Opening> ahead,
                                                        const net::Target& target) {
    if (!ahead) co_return std::nullopt;
    // The opening may still be under way, in which case the request waits for it here rather than
    // start a second connection.
    auto opened = co_await ahead->ready.async_recv();
    if (!opened) co_return std::nullopt;
    if (!*opened) {
        log::out("[http] 预先建立的连接失败,改用新连接:{:#}", opened->error());
        co_return std::nullopt;
    }
    // An unfit connection is dropped together with ahead when this coroutine ends.
    if (!net::same_origin((*opened)->origin, target)) co_return std::nullopt;
    co_return std::move(**opened);
}

// Makes at most two tries, and the second always uses a new connection. A failure on that one is
// final.
asio::awaitable<Result<Response>> exchange(net::Target target, HttpRequest req, std::size_t max_body, bool keep_head,
                                           std::unique_ptr<Preconnect::Opening> ahead) {
    if (auto opened = co_await take_opened(std::move(ahead), target)) {
        // The exchange gets req by non-const reference, so a copy is kept for a second try with
        // the same content.
        HttpRequest again = req;
        auto attempt = co_await exchange_over(*opened, req, max_body, keep_head);
        // Not a byte came back: the server most likely closed the connection while it sat idle,
        // before it saw the request.
        if (attempt.result || attempt.answered) co_return std::move(attempt.result);
        log::out("[http] 预先建立的连接已不可用,改用新连接:{:#}", attempt.result.error());
        req = std::move(again);
    }
    auto fresh = co_await net::open_stream(co_await asio::this_coro::executor, std::move(target));
    if (!fresh) co_return fresh.error();
    co_return (co_await exchange_over(*fresh, req, max_body, keep_head)).result;
}

Result<bhttp::request<bhttp::string_body>> build(const Request& request, const net::Target& target) {
    const auto verb = bhttp::string_to_verb(request.method);
    if (verb == bhttp::verb::unknown) return Error(fmt::format("不支持的 HTTP 方法: {}", request.method));
    // All headers are checked before any is set, so a bad one stops the request before anything is
    // sent.
    for (const auto& [name, value] : request.headers) {
        if (auto c = check_header(name, value); !c) return c.error();
    }
    bhttp::request<bhttp::string_body> req{verb, target.resource, 11};
    req.set(bhttp::field::host, target.host_header);
    req.set(bhttp::field::user_agent, "dictova");
    // set replaces: a caller's Host or User-Agent wins over the defaults above, and of two entries
    // with the same name the last one stays.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    // Runs after the headers and the body are in place, because it derives Content-Length from the
    // body and overrides a value the caller gave. An empty POST or PUT gets Content-Length 0,
    // while an empty GET gets none.
    if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) req.prepare_payload();
    return req;
}

}  // namespace

// These are defaulted here, where Opening is a complete type, as unique_ptr needs that to delete
// it.
Preconnect::Preconnect() = default;
Preconnect::Preconnect(Preconnect&&) noexcept = default;
Preconnect& Preconnect::operator=(Preconnect&&) noexcept = default;
Preconnect::~Preconnect() = default;

// Returns without waiting for the connection; the result stays in the oneshot channel until a
// request takes it. Destroying the Preconnect before that aborts the task.
Preconnect Preconnect::start(const asio::any_io_executor& executor, std::string_view url) {
    Preconnect out;
    // A URL that does not parse fails again, with its reason, when the request is sent.
    auto target = net::parse_url(url, net::Scheme::Http);
    if (!target) return out;
    auto [tx, rx] = oneshot<Result<net::Stream>>();
    auto task = spawn(executor, open_ahead(executor, std::move(*target), std::move(tx)));
    out.opening_ = std::make_unique<Opening>(std::move(task), std::move(rx));
    return out;
}

asio::awaitable<Result<Response>> send(Request request) { return send(std::move(request), Preconnect()); }

asio::awaitable<Result<Response>> send(Request request, Preconnect connection) {
    auto target = net::parse_url(request.url, net::Scheme::Http);
    if (!target) co_return target.error();
    auto req = build(request, *target);
    if (!req) co_return req.error();

    // One timeout spans the wait for the opened connection, the exchange and a second try on a new
    // connection, since all of them happen inside exchange.
    co_return co_await with_deadline_or(request.timeout,
                                        exchange(std::move(*target), std::move(*req), request.max_body,
                                                 request.keep_head_on_body_error, std::move(connection.opening_)),
                                        Error(fmt::format("请求超时({})", text::debug_duration(request.timeout))));
}

// Exceptions derived from std::exception become an Error, so the caller has one failure path to
// handle.
Result<Response> send_blocking(Request request) {
    try {
        return run_blocking(send(std::move(request)));
    } catch (const std::exception& e) {
        return Error("HTTP 请求意外中止", {e.what()});
    }
}

std::string reason_phrase(unsigned status) {
    // Beast also knows a few codes that no standard registers (444, 499, 599).
    if (status == 444 || status == 499 || status == 599) return "";
    // Answered before the lookup so that the text does not depend on Beast's table.
    if (status == 418) return "I'm a teapot";
    const auto s = bhttp::int_to_status(status);
    if (s == bhttp::status::unknown) return "";
    return std::string(bhttp::obsolete_reason(s));
}

Result<void> check_header(std::string_view name, std::string_view value) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) return Error(fmt::format("无效的请求头名: {}", text::debug_quote(name)));
    // Tab is the one control character allowed. CR and LF are refused because they would end the
    // header line and let the rest of the value pass as another header. Bytes from 0x80 up are
    // accepted.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Error(fmt::format("无效的请求头值: {}", name));
    }
    return ok();
}

// True for http or ws to any host but a loopback one: http to localhost gives false, http to
// another host true, and https false wherever it leads.
bool clear_text_beyond_loopback(std::string_view url) {
    const auto colon = url.find(':');
    // Without a colon the scheme is empty, which gives false.
    const std::string scheme = lower_ascii(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (scheme != "http" && scheme != "ws") return false;
    const auto target = net::parse_url(url, scheme == "http" ? net::Scheme::Http : net::Scheme::WebSocket);
    // An http or ws URL that does not parse counts as leaving the machine, the cautious answer.
    return !target || !is_loopback_host(target->host);
}

// Returns the first match, ignoring case, or null. The pointer leads into headers and is valid
// only while that list lives unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return &v;
    }
    return nullptr;
}

}  // namespace voxlet_core::http
