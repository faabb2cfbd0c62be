#pragma once
// Abortable tasks over the Asio runtime, deadline races and sleeps.
//
// A task is a coroutine spawned on its own strand. TaskHandle::abort() emits a terminal
// cancellation on that strand, so the task stops at its next suspension point. Dropping the
// handle does not abort the task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace voxlet_core {

namespace asio = boost::asio;

class TaskHandle {
public:
    TaskHandle() = default;

    // Stops the task at its next suspension point. Safe from any thread, any number of times.
    void abort() const {
        if (!st_) return;
        asio::post(st_->strand, [st = st_] {
            if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const { return !st_ || st_->finished.load(); }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
    };

    template <typename Executor>
    friend TaskHandle spawn(const Executor& ex, asio::awaitable<void> task);

    std::shared_ptr<State> st_;
};

// Starts `task` on its own strand of `ex`. The task owns its failures: an exception that
// escapes it (normally only the abort itself) ends it quietly.
template <typename Executor>
TaskHandle spawn(const Executor& ex, asio::awaitable<void> task) {
    TaskHandle h;
    h.st_ = std::make_shared<TaskHandle::State>(asio::any_io_executor(ex));
    auto st = h.st_;
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                [st](const std::exception_ptr&) { st->finished = true; }));
    return h;
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Races `op` against a deadline: its value, or nullopt when the deadline came first (op is then
// cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(std::chrono::steady_clock::duration d, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// The same for a task without a value: true when it finished in time.
inline asio::awaitable<bool> with_deadline(std::chrono::steady_clock::duration d, asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

}  // namespace voxlet_core
