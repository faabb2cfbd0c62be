#pragma once
// Runs one coroutine to completion on a private event loop (tests only).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace dictova::testing {

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}

template <typename T>
T run_blocking(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, store_into(std::move(op), &out), boost::asio::detached);
    io.run();
    return std::move(*out);
}

}  // namespace dictova::testing
