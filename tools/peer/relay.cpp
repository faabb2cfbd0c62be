/*
 * Accepts connections and passes their bytes to a second endpoint, late by a fixed time. A
 * connection runs two directions side by side; in one, take_in() stamps what it reads with a due
 * time and queues it, and give_out() sleeps until that time and writes it. Reading goes on while
 * earlier bytes wait, so the delay adds up once and not per chunk. The queue and the timer that
 * wakes the writer are shared without a lock, so the code needs a single thread.
 */
#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace dictova::peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bytes on the way, or the end of one direction: a close (FIN) or a reset.
struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    bool end = false;
    bool reset = false;
};

// One direction's bytes in flight; one thread, so the reader only has to wake the writer.
struct Wire {
    explicit Wire(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<Chunk> in_flight;
    asio::steady_timer wake;
};

asio::awaitable<void> take_in(tcp::socket& from, Wire& wire, Clock::time_point open_at,
                              std::chrono::milliseconds one_way) {
    while (true) {
        std::vector<char> bytes(64 * 1024);
        auto [ec, n] = co_await from.async_read_some(asio::buffer(bytes), tuple);
        // With one_way 50 ms and a connection accepted at 0, open_at is 100: bytes read at 10 are
        // due at 150, bytes read at 200 at 250.
        const auto due = std::max(Clock::now(), open_at) + one_way;
        if (ec) {
            // The end queues behind the data with its own due time, so it can't overtake bytes
            // still in flight.
            wire.in_flight.push_back(Chunk{due, {}, true, ec != asio::error::eof});
            wire.wake.cancel();
            co_return;
        }
        bytes.resize(n);
        wire.in_flight.push_back(Chunk{due, std::move(bytes)});
        wire.wake.cancel();
    }
}

asio::awaitable<void> give_out(Wire& wire, tcp::socket& to) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        while (wire.in_flight.empty()) {
            // Used as a signal: the timer never expires by itself, and cancel() in take_in() ends
            // the wait. Nothing suspends between the empty() check and the wait, so a wake-up
            // can't get lost there.
            wire.wake.expires_at(Clock::time_point::max());
            co_await wire.wake.async_wait(tuple);
        }
        Chunk chunk = std::move(wire.in_flight.front());
        wire.in_flight.pop_front();
        timer.expires_at(chunk.due);
        co_await timer.async_wait(tuple);
        boost::system::error_code ignored;
        if (chunk.reset) {
            // Lingering for zero seconds makes close() send a reset instead of a normal close, so
            // the other side sees the same kind of failure.
            to.set_option(asio::socket_base::linger(true, 0), ignored);
            to.close(ignored);
            co_return;
        }
        if (chunk.end) {
            // Closes the sending half; the other direction may still have bytes to deliver.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes), tuple); ec) co_return;
    }
}

// One direction: reads as fast as bytes come, writes each chunk when it is due.
asio::awaitable<void> carry(tcp::socket& from, tcp::socket& to, Clock::time_point open_at,
                            std::chrono::milliseconds one_way) {
    using namespace asio::experimental::awaitable_operators;
    Wire wire(co_await asio::this_coro::executor);
    co_await (take_in(from, wire, open_at, one_way) && give_out(wire, to));
}

asio::awaitable<void> connection(tcp::socket client, tcp::endpoint back, std::chrono::milliseconds one_way) {
    // Taken before connecting to back, so the time that takes counts within the simulated
    // handshake.
    const auto open_at = Clock::now() + 2 * one_way;
    tcp::socket server(client.get_executor());
    if (auto [ec] = co_await server.async_connect(back, tuple); ec) co_return;
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    server.set_option(tcp::no_delay(true), ignored);
    using namespace asio::experimental::awaitable_operators;
    co_await (carry(client, server, open_at, one_way) && carry(server, client, open_at, one_way));
}

}  // namespace

asio::awaitable<void> relay(tcp::acceptor& front, tcp::endpoint back, std::chrono::milliseconds one_way) {
    while (true) {
        auto [ec, socket] = co_await front.async_accept(tuple);
        if (ec) co_return;
        asio::co_spawn(front.get_executor(), connection(std::move(socket), back, one_way), asio::detached);
    }
}

}  // namespace dictova::peer
