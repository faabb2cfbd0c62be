/*
 * Turns an HTTP request into a Reply and a log entry. handle_http() answers control requests first
 * and unlogged; for the rest, a scripted route for the path wins over the built-in endpoints for
 * polishing, accounts and release files. These read their settings from Peer at the time of the
 * request, wait out the scripted delay, and let a scripted answer replace the normal one. Nothing
 * is sent from here: a dropped or truncated answer is a mark in the Reply for the caller to act
 * on.
 */
#include "routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dictova::peer {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Request bodies copied into the log may hold invalid UTF-8; the replace handler puts U+FFFD
// there, where the default would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Reply json_reply(unsigned status, const Json& body) { return {status, dump(body), "application/json", {}, false}; }

// A string goes out as it is, without JSON quotes, so a script can send a broken document: "body":
// "{oops" sends {oops.
std::string body_text(const Json& j) { return j.is_string() ? j.get<std::string>() : dump(j); }

// The error documents of the Responses service, by status.
Json ark_error(unsigned status, const Json& settings) {
    std::string code = "InternalServiceError", type = "InternalServerError",
                message = "The service encountered an unexpected internal error.";
    switch (status) {
        case 400:
            code = "MissingParameter", type = "BadRequest";
            message = "The request failed because it is missing one or multiple required parameters.";
            break;
        case 401:
            code = "AuthenticationError", type = "Unauthorized";
            message = "The API key or AK/SK in the request is missing or invalid.";
            break;
        case 403: code = "AccessDenied", type = "Forbidden", message = "You do not have access to the resource."; break;
        case 404:
            code = "InvalidEndpointOrModel.NotFound", type = "NotFound";
            message = "The model or endpoint does not exist or you do not have access to it.";
            break;
        case 429:
            code = "RateLimitExceeded.EndpointRPMExceeded", type = "TooManyRequests";
            message = "The request has exceeded the requests per minute limit of the endpoint.";
            break;
        default: break;
    }
    if (settings.contains("error_code")) code = settings["error_code"].get<std::string>();
    return {{"error",
             {{"code", code},
              {"message", message + " Request id: 0217" + std::to_string(status)},
              {"param", ""},
              {"type", type}}}};
}

// The search goes on after the inserted text, so dictated text that itself holds {input} is not
// expanded again. `what` must not be empty, or the loop finds a match for ever.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The checks run in a fixed order: method, key, scripted outcomes, then the request itself. A
// scripted body or error status therefore reaches a caller with an accepted key even when its
// request is malformed.
asio::awaitable<Reply> polish(Peer& peer, const HttpRequest& req, bool hosted) {
    if (req.method() != bhttp::verb::post) co_return json_reply(405, {{"error", "method not allowed"}});
    // Counted before the key is checked, so a call refused with 401 also uses up its "sessions"
    // entry; a 405 does not.
    const auto n = peer.next_polish_call();
    const Json s = peer.polish_settings(n);

    // Who is asking: an Ark key directly, an account token through the relay.
    const auto key = bearer(req);
    bool allowed = false;
    if (key && hosted) allowed = peer.account(*key).has_value();
    if (key && !hosted)
        for (const auto& k : s["keys"]) allowed = allowed || (k.is_string() && k.get<std::string>() == *key);
    if (!allowed) co_return json_reply(401, ark_error(401, s));

    // Comes after the key check, so a refusal is not held up by the scripted delay.
    co_await pause(s.value("delay_ms", 0L));
    if (s.value("drop", false)) co_return Reply{200, "", "", {}, true};
    const unsigned status = s.value("status", 200u);
    if (s.contains("body")) co_return Reply{status, body_text(s["body"]), "application/json", {}, false};
    if (status < 200 || status > 299) co_return json_reply(status, ark_error(status, s));

    const Json request = Json::parse(req.body(), nullptr, false);
    std::string model, input;
    bool found = false;
    if (request.is_object() && request.contains("input") && request["input"].is_array()) {
        model = request.value("model", "");
        for (const auto& item : request["input"]) {
            // There is no break on a match: with several user items the last usable one gives the
            // input. Within an item, just the first content part is looked at.
            if (!item.is_object() || item.value("role", "") != "user") continue;
            const auto& content = item.value("content", Json::array());
            if (content.is_array() && !content.empty() && content[0].is_object() && content[0].contains("text") &&
                content[0]["text"].is_string()) {
                input = content[0]["text"].get<std::string>();
                found = true;
            }
        }
    }
    if (!found) co_return json_reply(400, ark_error(400, s));

    Json output = Json::array();
    if (s.contains("output")) {
        output = s["output"];
    } else {
        // The reasoning item comes before the message, so a client that takes the first output
        // item as the answer gets the wrong one.
        if (s.value("reasoning", true))
            output.push_back({{"id", "rs_" + std::to_string(n)},
                              {"type", "reasoning"},
                              {"status", "completed"},
                              {"summary", {{{"type", "summary_text"}, {"text", "整理口述文本。"}}}}});
        // With reply "<{input}>" and input hi the text is <hi>; the default reply echoes the
        // input.
        output.push_back(
            {{"id", "msg_" + std::to_string(n)},
             {"type", "message"},
             {"role", "assistant"},
             {"status", "completed"},
             {"content", {{{"type", "output_text"}, {"text", replace_all(s["reply"], "{input}", input)}}}}});
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // input_tokens counts bytes of UTF-8: an input of 今天 gives 6, and total_tokens 7.
    co_return json_reply(
        status, {{"id", "resp_" + std::to_string(n)},
                 {"object", "response"},
                 {"created_at", now},
                 {"model", model},
                 {"status", "completed"},
                 {"output", output},
                 {"thinking", {{"type", "disabled"}}},
                 {"usage", {{"input_tokens", input.size()}, {"output_tokens", 1}, {"total_tokens", input.size() + 1}}},
                 {"store", true}});
}

// Every account answer may be overridden: "<name>_status" with "<name>_body".
std::optional<Reply> account_override(const Json& s, const std::string& name) {
    // The status switches the override on; a body without it is ignored. {"redeem_status": 503}
    // alone answers 503 with the "scripted status" error.
    if (!s.contains(name + "_status")) return std::nullopt;
    const unsigned status = s[name + "_status"].get<unsigned>();
    const Json body = s.value(name + "_body", Json{{"error", "scripted status"}});
    return Reply{status, body_text(body), "application/json", {}, false};
}

// Redeeming changes nothing in Peer, so under one script the same code gives the same token again
// and again. A body without a string code gets 400, an unknown code 404.
asio::awaitable<Reply> redeem(Peer& peer, const HttpRequest& req) {
    if (req.method() != bhttp::verb::post) co_return json_reply(405, {{"error", "method not allowed"}});
    const Json s = peer.section("accounts");
    co_await pause(s.value("delay_ms", 0L));
    if (auto o = account_override(s, "redeem")) co_return *o;
    const Json body = Json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string())
        co_return json_reply(400, {{"error", "body must be {\"code\": string}"}});
    if (auto token = peer.redeem(body["code"].get<std::string>())) co_return json_reply(200, {{"token", *token}});
    co_return json_reply(404, {{"error", "invite code not found"}});
}

asio::awaitable<Reply> me(Peer& peer, const HttpRequest& req) {
    if (req.method() != bhttp::verb::get) co_return json_reply(405, {{"error", "method not allowed"}});
    const Json s = peer.section("accounts");
    co_await pause(s.value("delay_ms", 0L));
    if (auto o = account_override(s, "me")) co_return *o;
    const auto token = bearer(req);
    const auto account = token ? peer.account(*token) : std::nullopt;
    if (!account) co_return json_reply(401, {{"error", "invalid token"}});
    co_return json_reply(200, {{"code_masked", account->value("code_masked", "****")},
                               {"credits_remaining", account->value("credits", 0.0)}});
}

// A plain file name inside the releases folder; nothing else is served.
asio::awaitable<Reply> release(Peer& peer, const std::string& path) {
    const Json s = peer.section("release");
    co_await pause(s.value("delay_ms", 0L));
    const std::string name = path.substr(std::string("/releases/").size());
    // A scripted "latest" wins over the file and works with no releases folder at all.
    if (name == "latest.json" && s.contains("latest")) co_return json_reply(200, s["latest"]);
    const auto& dir = peer.options().releases_dir;
    // The name has to be one path element that does not start with a dot: ../x, a/b and .hidden
    // all get 404, as does /releases/ itself.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos || name.front() == '.')
        co_return json_reply(404, {{"error", "not found"}});
    const auto file = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) co_return json_reply(404, {{"error", "not found"}});
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    co_return Reply{
        200, bytes.str(), name.ends_with(".json") ? "application/json" : "application/octet-stream", {}, false};
}

// A known path with the wrong method falls through to the 404 at the end; health takes any method.
// A reset clears the log and the session counts but keeps the script, and posting a script leaves
// log and counts alone.
asio::awaitable<Reply> control(Peer& peer, const HttpRequest& req, const std::string& path) {
    if (path == "/_peer/health") co_return Reply{200, "ok", "text/plain", {}, false};
    if (path == "/_peer/log" && req.method() == bhttp::verb::get) co_return json_reply(200, peer.log());
    if (path == "/_peer/reset" && req.method() == bhttp::verb::post) {
        peer.reset_log();
        co_return json_reply(200, {{"ok", true}});
    }
    if (path == "/_peer/script" && req.method() == bhttp::verb::get) co_return json_reply(200, peer.script());
    if (path == "/_peer/script" && req.method() == bhttp::verb::post) {
        Json script = Json::parse(req.body(), nullptr, false);
        // Checked before set_script(), which would take a non-object as an empty script and so
        // drop the current one.
        if (!script.is_object()) co_return json_reply(400, {{"error", "the script must be a JSON object"}});
        peer.set_script(std::move(script));
        co_return json_reply(200, {{"ok", true}});
    }
    co_return json_reply(404, {{"error", "unknown control request"}});
}

}  // namespace

// /v1/me?x=1 gives /v1/me; without a query find() returns npos and the whole target stays.
std::string path_of(const HttpRequest& request) {
    const std::string target(request.target());
    return target.substr(0, target.find('?'));
}

// A missing header reads as empty, which bearer() then treats as no key.
std::string header(const HttpRequest& request, std::string_view name) {
    auto it = request.find(name);
    return it == request.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> bearer(const HttpRequest& request) { return bearer(header(request, "Authorization")); }

// "4869" gives Hi. An odd last digit is ignored, and a pair such as zz makes std::stoul throw.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Makes [name, value] pairs and not an object, so repeated headers and their order survive.
Json headers_json(const HttpRequest& request) {
    Json out = Json::array();
    for (const auto& f : request) out.push_back({std::string(f.name_string()), std::string(f.value())});
    return out;
}

asio::awaitable<void> pause(long milliseconds) {
    if (milliseconds <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(milliseconds));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Reply> handle_http(Peer& peer, const HttpRequest& req, std::size_t connection) {
    const std::string path = path_of(req);
    // Returns before the entry is built, so control requests don't show up in the log they read.
    if (path.starts_with("/_peer/")) co_return co_await control(peer, req, path);

    Json entry = {{"method", std::string(req.method_string())},
                  {"path", std::string(req.target())},
                  {"headers", headers_json(req)},
                  {"body", req.body()},
                  {"connection", connection}};
    Reply reply;
    // A copy held in this coroutine: `it` stays valid through the pause even if a new script is
    // posted meanwhile.
    const Json routes = peer.section("routes");
    if (auto it = routes.find(path); it != routes.end() && it->is_object()) {
        // A scripted answer for this path, whatever the endpoint would say.
        co_await pause(it->value("delay_ms", 0L));
        // body_hex can give bytes that a JSON string can't carry, and wins when both are present.
        std::string body =
            it->contains("body_hex") ? from_hex(it->value("body_hex", "")) : body_text(it->value("body", Json("")));
        reply = Reply{it->value("status", 200u),   std::move(body), "application/json", {}, it->value("drop", false),
                      it->value("truncate", false)};
    } else if (path == "/api/v3/responses" || path == "/v1/polish") {
        reply = co_await polish(peer, req, path == "/v1/polish");
    } else if (path == "/v1/auth/redeem") {
        reply = co_await redeem(peer, req);
    } else if (path == "/v1/me") {
        reply = co_await me(peer, req);
    } else if (path.starts_with("/releases/")) {
        reply = co_await release(peer, path);
    } else {
        reply = json_reply(404, {{"error", "not found"}});
    }
    entry["status"] = reply.drop ? Json("dropped") : Json(reply.status);
    peer.say(std::string(req.method_string()) + " " + path + " -> " + entry["status"].dump());
    // Logged once the answer is worked out, so entries stand in order of completion and a request
    // still in its delay is not in the log yet.
    peer.log_http(std::move(entry));
    co_return reply;
}

}  // namespace dictova::peer
