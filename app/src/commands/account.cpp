/*
 * Talks to the hosted service over HTTP and turns its answers into values or error texts for the
 * user. Redeeming runs in a fixed order: normalise the code, post it, decode the token, read the
 * balance with that token, and only then store the token. A later balance query starts from the
 * stored token and takes the same path through fetch_me. Requests go through a client that http()
 * builds from the service address and a time limit shared by the whole process.
 */
#include "commands/account.hpp"

// GCC 12 at -O2 takes Asio's coroutine frame allocation (its own operator new and delete, a
// matching pair) for a mismatched one; nothing to fix here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "config/config.hpp"
#include "config/raw_config.hpp"
#include "voxlet_core/json.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <glib.h>

#include <atomic>

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace asio = boost::asio;
namespace http_client = voxlet_core::http;

namespace {

// In milliseconds. Atomic, so set_request_timeout may run on one thread while http() reads on
// another; a client already built keeps the limit it copied.
std::atomic<std::chrono::milliseconds::rep> g_timeout_ms{10'000};

Error decode_error(std::string detail) { return Error(fmt::format("响应解码失败:{}", detail)); }

// Accepts a body only when it parses strictly and its top level is an object, so the decoders can
// go straight to looking up members. A body such as [1] is valid JSON but ends in the second
// error.
Result<voxlet_core::json::Json> decode_object(std::string_view body) {
    auto doc = voxlet_core::json::parse_strict(body);
    // The parser's excerpt of the body is left out: the body may carry the token.
    if (!doc) return decode_error(config::redact_parse_error(doc.error().message()));
    if (!doc->is_object()) return decode_error("不是 JSON 对象");
    return std::move(*doc);
}

}  // namespace

void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

// Takes the address and the limit at the time of the call, so a client is a snapshot: later
// changes to either do not reach requests made through it.
Result<HttpClient> http() {
    auto base = config::hosted_base_url();
    if (!base) return std::move(base).error();
    return HttpClient{std::move(*base), std::chrono::milliseconds(g_timeout_ms.load())};
}

// The coroutine starts only when awaited and reads `path` and this client then, so both must live
// until that point. The callers here await at once and pass literals.
asio::awaitable<Result<http_client::Response>> HttpClient::send(std::string method, std::string_view path,
                                                                http_client::Headers headers, std::string body) const {
    http_client::Request req;
    req.method = std::move(method);
    // The path brings its own leading slash; nothing is inserted between the two parts.
    req.url = base_url + std::string(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = timeout;
    co_return co_await http_client::send(std::move(req));
}

std::string normalize_invite_code(std::string_view code) {
    std::string trimmed(voxlet_core::text::trim(code));
    // ASCII first, so a Turkic locale cannot turn "i" into a dotted capital.
    for (char& c : trimmed)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // g_utf8_strup needs valid UTF-8. Other bytes come back with just the trimming and the ASCII
    // step applied, and the service judges them.
    if (!g_utf8_validate(trimmed.data(), static_cast<gssize>(trimmed.size()), nullptr)) return trimmed;
    // The result is a new GLib buffer and may be longer than the input ("ß" becomes "SS"), so it
    // is copied out and released with g_free.
    gchar* upper = g_utf8_strup(trimmed.data(), static_cast<gssize>(trimmed.size()));
    std::string out(upper);
    g_free(upper);
    return out;
}

// Both fields are required. The balance may be whole or fractional, since either becomes a double;
// further members are ignored.
Result<CreditsInfo> decode_me(std::string_view body) {
    auto doc = decode_object(body);
    if (!doc) return std::move(doc).error();
    auto code = doc->find("code_masked");
    if (code == doc->end() || !code->is_string()) return decode_error("缺少字符串字段 code_masked");
    auto credits = doc->find("credits_remaining");
    if (credits == doc->end() || !credits->is_number()) return decode_error("缺少数值字段 credits_remaining");
    return CreditsInfo{code->get<std::string>(), credits->get<double>()};
}

// Checks presence and type only. Whether the token works is found out by fetch_me.
Result<RedeemResp> decode_redeem(std::string_view body) {
    auto doc = decode_object(body);
    if (!doc) return std::move(doc).error();
    auto token = doc->find("token");
    if (token == doc->end() || !token->is_string()) return decode_error("缺少字符串字段 token");
    return RedeemResp{token->get<std::string>()};
}

// The token is taken by value so that the coroutine frame owns it from the call until it first
// runs.
asio::awaitable<Result<CreditsInfo>> fetch_me(std::string token) {
    auto client = http();
    if (!client) co_return Error(client.error().chain());

    // Built before the co_await: GCC 12 miscompiles braced initialisers inside one.
    voxlet_core::http::Headers headers;
    headers.emplace_back("Authorization", "Bearer " + token);
    auto resp = co_await client->send("GET", "/v1/me", std::move(headers));
    if (!resp) co_return Error(fmt::format("网络错误:{:#}", resp.error()));

    // Only 200 is taken to carry a balance; another 2xx, say 204, falls through to the general
    // status error.
    if (resp->status == 200) {
        auto me = decode_me(resp->body);
        if (!me) co_return Error(me.error().chain());
        co_return std::move(*me);
    }
    // Reports the code as no longer valid but leaves the stored token in place.
    if (resp->status == 401 || resp->status == 404) co_return Error("邀请码已失效");
    co_return Error(fmt::format("服务端异常(HTTP {})", resp->status));
}

// Any failure before the update leaves the stored token as it was, so trying a wrong code does not
// cost the user a working one.
asio::awaitable<Result<CreditsInfo>> redeem_invite(const config::Settings& settings, std::string code) {
    code = normalize_invite_code(code);
    // Blank input ends here, without a request.
    if (code.empty()) co_return Error("请输入邀请码");

    auto client = http();
    if (!client) co_return Error(client.error().chain());
    voxlet_core::json::Json request_body = voxlet_core::json::Json::object();
    request_body["code"] = code;
    voxlet_core::http::Headers headers;
    headers.emplace_back("Content-Type", "application/json");
    auto resp = co_await client->send("POST", "/v1/auth/redeem", std::move(headers),
                                      voxlet_core::json::dump_compact(request_body));
    if (!resp) co_return Error(fmt::format("网络错误:{:#}", resp.error()));

    // Here a 404 speaks of the code just entered; fetch_me reads the same status as a code that
    // has stopped working.
    if (resp->status == 404) {
        voxlet_core::log::out("[commands] redeem_invite:码无效");
        co_return Error("邀请码无效");
    }
    if (resp->status < 200 || resp->status > 299) co_return Error(fmt::format("服务端异常(HTTP {})", resp->status));
    auto redeemed = decode_redeem(resp->body);
    if (!redeemed) co_return Error(redeemed.error().chain());

    // The token is kept only once the service has accepted it for a balance.
    auto info = co_await fetch_me(redeemed->token);
    if (!info) co_return std::move(info).error();

    // Token and service are written in one update, as a pair. The address comes from the client
    // that posted the code, so it is right even if the setting changed while the requests ran.
    auto saved = settings.update([&](config::RawConfig& raw) {
        raw.invite_token = redeemed->token;
        raw.invite_token_service = client->base_url;
    });
    if (!saved) co_return Error(fmt::format("保存配置失败:{:#}", saved.error()));

    voxlet_core::log::out("[commands] redeem_invite:激活成功({})", info->code_masked);
    co_return std::move(*info);
}

asio::awaitable<Result<CreditsInfo>> get_credits(const config::Settings& settings) {
    auto token = settings.invite_token();
    if (!token) co_return Error("未激活邀请码");
    co_return co_await fetch_me(std::move(*token));
}

Result<std::string> set_hosted_base_url(const config::Settings& settings, std::string_view url) {
    // Stays empty for blank input; storing it empty is what selects the built-in address again.
    std::optional<std::string> wanted;
    if (voxlet_core::text::non_blank(url)) {
        auto checked = config::checked_hosted_base_url(url, config::kServiceUrlName);
        if (!checked) return std::move(checked).error();
        wanted = std::move(*checked);
    }
    // Read before the update replaces the address, because the lambda needs the service in force
    // until now. If that cannot be determined, an unlabelled token stays unlabelled.
    const auto in_use = config::hosted_base_url();
    auto saved = settings.update([&](config::RawConfig& raw) {
        // A token stored before its service was recorded came from the one in use until now.
        if (raw.invite_token && !raw.invite_token_service && in_use) raw.invite_token_service = *in_use;
        raw.hosted_base_url = wanted;
    });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
    voxlet_core::log::out("[commands] set_hosted_base_url:{}", wanted.value_or("(内置)"));
    return saved->hosted_base_url.value_or(std::string());
}

Json to_json(const CreditsInfo& info) {
    return Json{{"code_masked", info.code_masked}, {"credits_remaining", info.credits_remaining}};
}

}  // namespace dictova::commands
