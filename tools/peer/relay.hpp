#pragma once
// Distance on loopback: a TCP relay in front of the peer where every byte, each way, arrives
// `one_way` after it was sent (a round trip is 2 × one_way). A connection counts as open one round
// trip after it was accepted, as TCP's own handshake would take, so bytes the client sends before
// then leave at that moment. Connecting, TLS handshakes and requests each pay their round trips.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace dictova::peer {

// Accepts on `front` for ever and relays each connection to `back`.
boost::asio::awaitable<void> relay(boost::asio::ip::tcp::acceptor& front, boost::asio::ip::tcp::endpoint back,
                                   std::chrono::milliseconds one_way);

}  // namespace dictova::peer
