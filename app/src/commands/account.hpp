#pragma once
// The hosted-service account: redeeming an invite code for a bearer token and reading the
// credit balance. Only the hosted service decides what is valid.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "voxlet_core/error.hpp"
#include "voxlet_core/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace dictova::commands {

struct CreditsInfo {
    std::string code_masked;
    double credits_remaining = 0;

    bool operator==(const CreditsInfo&) const = default;
};

// Answer of POST /v1/auth/redeem (status 2xx).
struct RedeemResp {
    std::string token;
};

// The client of the hosted service: a fresh connection per request, no proxy, the system trust
// store, and one total time limit per request (connect, send, read the body).
struct HttpClient {
    std::string base_url;
    std::chrono::milliseconds timeout;

    boost::asio::awaitable<voxlet_core::Result<voxlet_core::http::Response>> send(std::string method,
                                                                                  std::string_view path,
                                                                                  voxlet_core::http::Headers headers,
                                                                                  std::string body = {}) const;
};

voxlet_core::Result<HttpClient> http();

// The limit `http` gives each request: 10 seconds unless a test shortens it.
void set_request_timeout(std::chrono::milliseconds timeout);

boost::asio::awaitable<voxlet_core::Result<CreditsInfo>> fetch_me(std::string token);
// A redeemed token is stored in `settings`, which must outlive the operation.
boost::asio::awaitable<voxlet_core::Result<CreditsInfo>> redeem_invite(const config::Settings& settings,
                                                                       std::string code);
boost::asio::awaitable<voxlet_core::Result<CreditsInfo>> get_credits(const config::Settings& settings);

// Stores the hosted service's address (blank: back to the built-in one) once it passes the check
// every use of it passes; answers the address as stored, "" for the built-in one.
voxlet_core::Result<std::string> set_hosted_base_url(const config::Settings& settings, std::string_view url);

// Trimmed of Unicode white space, then upper-cased (full Unicode, whatever the locale).
std::string normalize_invite_code(std::string_view code);

// Answer of GET /v1/me (status 200).
voxlet_core::Result<CreditsInfo> decode_me(std::string_view body);
voxlet_core::Result<RedeemResp> decode_redeem(std::string_view body);

Json to_json(const CreditsInfo& info);

}  // namespace dictova::commands
