#pragma once
// A recognition session relayed: the caller is checked and credit reserved at the upgrade
// (401, 402, 429 before any connection to the speech service), the service is reached with the
// operator's keys, and frames go through both ways — the client's checked and metered, the
// service's unchanged. The session is settled once, however it ends.

#include "routes.hpp"
#include "service.hpp"

#include <boost/asio/awaitable.hpp>

namespace dictova::relay {

// Takes the connection that carried the upgrade request.
template <typename Stream>
boost::asio::awaitable<void> relay_asr(Service& service, Stream stream, HttpRequest request);

}  // namespace dictova::relay
