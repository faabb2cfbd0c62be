#pragma once
// The plain HTTP endpoints: redeeming an invite, the balance, polishing, the update manifest.

#include "service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace dictova::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

Reply json_reply(unsigned status, const nlohmann::json& body);
Reply error_reply(unsigned status, const std::string& message);

boost::asio::awaitable<Reply> handle_http(Service& service, const HttpRequest& request, const std::string& client);

// The token of "Authorization: Bearer …".
std::optional<std::string> bearer(const HttpRequest& request);

// The account a request's token belongs to, or the refusal to answer (401, 429, 500).
struct Caller {
    std::optional<Account> account;
    std::string token_hash;
    std::optional<Reply> refusal;
};
Caller identify(Service& service, const HttpRequest& request);

}  // namespace dictova::relay
