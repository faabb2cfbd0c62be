#pragma once
// Plain HTTP endpoints of the peer: polishing, the hosted account, releases, and its control API.

#include "peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dictova::peer {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;      // reset the connection instead of answering
    bool truncate = false;  // announce more body than is sent, then close
};

// `connection` is the id of the connection the request came on, as its log entry says.
boost::asio::awaitable<Reply> handle_http(Peer& peer, const HttpRequest& request, std::size_t connection);

// The request's path without its query.
std::string path_of(const HttpRequest& request);

Json headers_json(const HttpRequest& request);

// A header's value by name (case-insensitive), empty when absent.
std::string header(const HttpRequest& request, std::string_view name);

// The token of the Authorization header.
std::optional<std::string> bearer(const HttpRequest& request);

// Two hex digits per byte; a trailing odd digit is ignored.
std::string from_hex(const std::string& hex);

// Sleeps on the current executor.
boost::asio::awaitable<void> pause(long milliseconds);

}  // namespace dictova::peer
