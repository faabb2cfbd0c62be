#pragma once

#include "peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace dictova::peer {

// Accepts connections for ever. With a TLS context, each connection is served with TLS when its
// first bytes are a TLS handshake and in the clear otherwise, so one port serves both.
boost::asio::awaitable<void> serve(Peer& peer, boost::asio::ip::tcp::acceptor& acceptor,
                                   std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace dictova::peer
