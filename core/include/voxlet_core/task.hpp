#pragma once
// Abortable tasks over the Asio runtime, deadline races and sleeps, and the ways to wait for one
// coroutine: from another coroutine on a chosen executor (run_on), or from a plain thread
// (run_blocking).
//
// A task is a coroutine spawned on its own strand. TaskHandle::abort() emits a terminal
// cancellation on that strand, so the task stops at its next suspension point. Dropping the
// handle does not abort the task.

#include "voxlet_core/channel.hpp"
#include "voxlet_core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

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
    asio::co_spawn(
        st->strand, std::move(task),
        asio::bind_cancellation_slot(st->signal.slot(), [st](const std::exception_ptr&) { st->finished = true; }));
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

// Races a fallible `op` against a deadline: its result, or `timed_out` (of kind TimedOut) when
// the deadline came first (op is then cancelled).
template <typename T>
asio::awaitable<Result<T>> with_deadline_or(std::chrono::steady_clock::duration d, asio::awaitable<Result<T>> op,
                                            Error timed_out) {
    auto r = co_await with_deadline(d, std::move(op));
    if (!r) co_return std::move(timed_out).with_kind(ErrorKind::TimedOut);
    co_return std::move(*r);
}

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// How a coroutine ended: its value or its exception. Default-constructible whatever T is, which
// co_spawn needs of a coroutine's value; monostate means it never ended.
template <typename T>
struct Outcome {
    std::variant<std::monostate, Stored<T>, std::exception_ptr> v;

    T take() && {
        if (auto* e = std::get_if<std::exception_ptr>(&v)) std::rethrow_exception(*e);
        if (v.index() == 0) throw std::runtime_error("the coroutine was dropped before it ended");
        if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(v));
    }
};

template <typename T>
asio::awaitable<Outcome<T>> settle(asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out.v.template emplace<1>();
        } else {
            out.v.template emplace<1>(co_await std::move(op));
        }
    } catch (...) {
        out.v = std::current_exception();
    }
    co_return out;
}

template <typename E>
concept ExecutorOrContext =
    asio::execution::executor<std::remove_cvref_t<E>> || std::is_convertible_v < std::remove_cvref_t<E>
&, asio::execution_context& > ;

}  // namespace detail

// Runs `op` on `ex` (a strand, another pool) and awaits it here; its exception is rethrown here,
// and cancelling the awaiting coroutine cancels `op`. Unlike co_spawn with use_awaitable, T need
// not be default-constructible (Result<T> is not).
template <typename T, detail::ExecutorOrContext Executor>
asio::awaitable<T> run_on(Executor&& ex, asio::awaitable<T> op) {
    auto out = co_await asio::co_spawn(std::forward<Executor>(ex), detail::settle(std::move(op)), asio::use_awaitable);
    co_return std::move(out).take();
}

// Runs `op` to completion on a private event loop on this thread and gives its value (or
// rethrows its exception). For plain threads and tests, never from inside a coroutine.
template <typename T>
T run_blocking(asio::awaitable<T> op) {
    asio::io_context io;
    detail::Outcome<T> out;
    asio::co_spawn(io, detail::settle(std::move(op)), [&out](std::exception_ptr e, detail::Outcome<T> o) {
        if (e) out.v = e;
        else out = std::move(o);
    });
    io.run();
    return std::move(out).take();
}

// Runs `op` on `ex` (e.g. a thread_pool) and blocks this thread until it ends. Never call it
// from a thread `ex` needs to make progress (a one-thread pool's own worker deadlocks).
template <typename T, detail::ExecutorOrContext Executor>
T run_blocking(Executor&& ex, asio::awaitable<T> op) {
    auto [tx, rx] = oneshot<detail::Outcome<T>>();
    asio::co_spawn(std::forward<Executor>(ex), detail::settle(std::move(op)),
                   [tx = std::move(tx)](std::exception_ptr e, detail::Outcome<T> o) mutable {
                       if (e) o.v = e;
                       tx.send(std::move(o));
                   });
    // Nothing arrives when the executor drops the coroutine unfinished (its pool stopped).
    return rx.recv().value_or(detail::Outcome<T>{}).take();
}

}  // namespace voxlet_core
