/*
 * Answers the relay's plain HTTP requests. handle_http picks a handler by path; the balance and
 * polishing handlers first pass the request through identify, which yields either an account or a
 * finished refusal to send back. Credit is changed only through the ledger, and polishing takes
 * its price before calling the model service and gives it back when that call fails. Failures
 * become replies with a status and a JSON error, while database and upstream errors are also
 * logged.
 */
#include "routes.hpp"

#include "voxlet_core/http.hpp"
#include "voxlet_core/log.hpp"

#include <boost/beast/http/verb.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dictova::relay {
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using nlohmann::json;

// Wall-clock time, because the ledger compares these values with stored ones that other processes
// may have written; a steady clock means nothing outside its own machine and boot.
Millis now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Invalid UTF-8 in a string is replaced instead of making dump throw, so building a reply cannot
// fail on odd text.
Reply json_reply(unsigned status, const json& body) {
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
}

Reply error_reply(unsigned status, const std::string& message) { return json_reply(status, {{"error", message}}); }

// Nothing for a missing header, another scheme or an empty token. The prefix is matched
// case-sensitively.
std::optional<std::string> bearer(const HttpRequest& request) {
    const auto it = request.find(bhttp::field::authorization);
    if (it == request.end()) return std::nullopt;
    const std::string_view value = it->value();
    constexpr std::string_view prefix = "Bearer ";
    if (value.size() <= prefix.size() || !value.starts_with(prefix)) return std::nullopt;
    return std::string(value.substr(prefix.size()));
}

// Exactly one of `account` and `refusal` is set on return, so callers must test `refusal` before
// they touch the account.
Caller identify(Service& service, const HttpRequest& request) {
    Caller c;
    const auto token = bearer(request);
    if (!token) {
        service.metrics.refused(RefusalReason::Token);
        c.refusal = error_reply(401, "missing bearer token");
        return c;
    }
    c.token_hash = service.secret.token_hash(*token);
    auto account = service.ledger.by_token(c.token_hash);
    if (!account) {
        voxlet_core::log::err("[relay] 查询账户失败: {:#}", account.error());
        c.refusal = error_reply(500, "database unavailable");
        return c;
    }
    if (!*account) {
        service.metrics.refused(RefusalReason::Token);
        c.refusal = error_reply(401, "invalid or revoked token");
        return c;
    }
    // Comes after the lookup, so only tokens with an account get a bucket in the limiter and
    // made-up ones cannot fill its map.
    if (!service.per_token.allow(c.token_hash)) {
        service.metrics.refused(RefusalReason::Rate);
        c.refusal = error_reply(429, "too many requests");
        return c;
    }
    c.account = std::move(*account);
    return c;
}

namespace {

Reply redeem(Service& service, const HttpRequest& req, const std::string& client) {
    if (req.method() != bhttp::verb::post) return error_reply(405, "method not allowed");
    // Before anything else, so that codes cannot be guessed at any speed.
    if (!service.per_address.allow(client)) {
        service.metrics.refused(RefusalReason::Rate);
        return error_reply(429, "too many redeem attempts");
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the 400 below.
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) {
        service.metrics.refused(RefusalReason::BadRequest);
        return error_reply(400, "body must be {\"code\": string}");
    }
    // The hash matches exact bytes only, so " dv-ab2c-de3f" has to become "DV-AB2C-DE3F" before it
    // is hashed.
    const std::string code = normalise_code(body["code"].get<std::string>());
    // Made before it is known whether the code is good, because the ledger binds the two in one
    // step. It receives just the hash; the token itself appears only in this reply and cannot be
    // recovered later.
    const std::string token = new_token();
    auto redeemed = service.ledger.redeem(service.secret.code_hash(code), service.secret.token_hash(token), now_ms());
    if (!redeemed) {
        voxlet_core::log::err("[relay] 兑换邀请码失败: {:#}", redeemed.error());
        return error_reply(500, "database unavailable");
    }
    // Unknown, used, revoked and expired codes share this answer, since the ledger reports them
    // all as false.
    if (!*redeemed) return error_reply(404, "invite code not found");
    voxlet_core::log::out("[relay] invite {} redeemed", mask_code(code));
    return json_reply(200, {{"token", token}});
}

// Milliseconds are shown as seconds: 12,500 becomes 12.5. Credit reserved by an open session has
// already left the balance and is not included.
Reply me(Service& service, const HttpRequest& req) {
    if (req.method() != bhttp::verb::get) return error_reply(405, "method not allowed");
    auto caller = identify(service, req);
    if (caller.refusal) return *caller.refusal;
    return json_reply(200, {{"code_masked", caller.account->code_masked},
                            {"credits_remaining", static_cast<double>(caller.account->balance) / 1000.0}});
}

// `service` and `req` are held by reference across the upstream wait, so the caller must keep both
// alive until the coroutine finishes.
asio::awaitable<Reply> polish(Service& service, const HttpRequest& req) {
    if (req.method() != bhttp::verb::post) co_return error_reply(405, "method not allowed");
    auto caller = identify(service, req);
    if (caller.refusal) co_return *caller.refusal;
    json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object()) {
        service.metrics.refused(RefusalReason::BadRequest);
        co_return error_reply(400, "body must be a JSON object");
    }
    const auto& o = service.options;
    // The operator's model, when set, replaces whatever the client asked for; otherwise the
    // client's choice goes through.
    if (!o.ark_model.empty()) body["model"] = o.ark_model;

    // Taken before the upstream call, so that parallel requests cannot all be served from the same
    // remaining credit. A price of zero skips the ledger altogether.
    const Millis cost = o.polish_cost;
    if (cost > 0) {
        auto charged = service.ledger.charge(caller.account->id, cost, now_ms());
        if (!charged) {
            voxlet_core::log::err("[relay] 润色扣费失败: {:#}", charged.error());
            co_return error_reply(500, "database unavailable");
        }
        if (std::holds_alternative<Refusal>(*charged)) {
            // The account may have been revoked between identify and the charge; that is answered
            // like a bad token, not like an empty balance.
            const bool revoked = std::get<Refusal>(*charged) == Refusal::Unauthorized;
            service.metrics.refused(revoked ? RefusalReason::Token : RefusalReason::Credit);
            co_return revoked ? error_reply(401, "invalid or revoked token")
                              : error_reply(402, "402 Payment Required: credits exhausted");
        }
    }
    voxlet_core::http::Request up;
    up.method = "POST";
    up.url = o.ark_endpoint;
    // The upstream sees the operator's key; the caller's bearer token is not passed on.
    up.headers = {{"Authorization", "Bearer " + o.ark_key}, {"Content-Type", "application/json"}};
    up.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    up.timeout = o.polish_timeout;
    up.max_body = 4 * 1024 * 1024;
    auto res = co_await voxlet_core::http::send(std::move(up));
    service.metrics.polish_total.fetch_add(1, std::memory_order_relaxed);
    // Any status outside 200–299 counts as not served and is refunded, just like a failed
    // connection. With a price of 5,000 ms, an upstream 429 puts 5,000 back.
    const bool served = res && res->status >= 200 && res->status < 300;
    if (!served && cost > 0)
        if (auto r = service.ledger.refund(caller.account->id, cost); !r)
            voxlet_core::log::err("[relay] 润色退款失败: {:#}", r.error());
    // Only a missing response ends here. An error status from the model service is passed to the
    // client with its own body.
    if (!res) {
        service.metrics.refused(RefusalReason::Upstream);
        voxlet_core::log::err("[relay] 润色上游失败: {:#}", res.error());
        co_return error_reply(502, "the model service could not be reached");
    }
    // Points into res->headers, which stays in place when the body is moved out on the next line.
    const auto* type = voxlet_core::http::find_header(res->headers, "Content-Type");
    co_return Reply{res->status, std::move(res->body), type ? *type : "application/json"};
}

// A plain file name inside the releases folder; nothing else is served.
Reply release(const Service& service, const HttpRequest& req, const std::string& path) {
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) return error_reply(405, "method not allowed");
    // Relies on handle_http having checked the prefix: "/releases/latest.json" leaves
    // "latest.json".
    const std::string name = path.substr(std::string_view("/releases/").size());
    const auto& dir = service.options.releases_dir;
    // Separators would lead out of the folder, and the leading-dot test rules out "..", "." and
    // hidden files. With no folder configured, everything is 404.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.front() == '.')
        return error_reply(404, "not found");
    const auto file = std::filesystem::path(dir) / name;
    // With an error code passed in, a file system error makes the check false and so a 404, where
    // the other overload would throw.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return error_reply(404, "not found");
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) return error_reply(500, "unreadable");
    return Reply{200, bytes.str(), name.ends_with(".json") ? "application/json" : "application/octet-stream"};
}

}  // namespace

// The query is cut off before matching; without a '?', find returns npos and substr keeps the
// whole target. Percent escapes are not decoded, so paths match as sent.
asio::awaitable<Reply> handle_http(Service& service, const HttpRequest& req, const std::string& client) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/v1/auth/redeem") co_return redeem(service, req, client);
    if (path == "/v1/me") co_return me(service, req);
    if (path == "/v1/polish") co_return co_await polish(service, req);
    if (path.starts_with("/releases/")) co_return release(service, req, path);
    co_return error_reply(404, "not found");
}

}  // namespace dictova::relay
