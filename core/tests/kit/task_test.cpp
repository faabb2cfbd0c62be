// Waiting for one coroutine: from a thread (run_blocking), from another coroutine on a chosen
// executor (run_on), and under a deadline that turns into an error (with_deadline_or).
#include "voxlet_core/task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using voxlet_core::Error;
using voxlet_core::ErrorKind;
using voxlet_core::Result;
using voxlet_core::run_blocking;
using namespace std::chrono_literals;

// A value without a default: what co_spawn alone cannot hand back.
struct Token {
    explicit Token(std::string v) : value(std::move(v)) {}
    std::string value;
};

// Takes the string by value so that it lives in the coroutine frame and is still there after the
// wait.
asio::awaitable<Token> token_after(std::chrono::milliseconds d, std::string value) {
    co_await voxlet_core::sleep_for(d);
    co_return Token(std::move(value));
}

// A move-only value inside a Result: handing it back must not copy it.
asio::awaitable<Result<std::unique_ptr<int>>> boxed(int v) {
    co_await voxlet_core::sleep_for(1ms);
    co_return std::make_unique<int>(v);
}

// Throws after a suspension, so the exception arises in a resumed coroutine and has to be carried
// to whoever waits.
asio::awaitable<int> throws_after_a_wait() {
    co_await voxlet_core::sleep_for(1ms);
    throw std::invalid_argument("bad value");
}

// Reads the id after the wait, so it names the thread that resumed the coroutine.
asio::awaitable<std::thread::id> thread_of() {
    co_await voxlet_core::sleep_for(1ms);
    co_return std::this_thread::get_id();
}

TEST(RunBlocking, GivesTheValueOrRethrowsOnThisThreadsOwnLoop) {
    EXPECT_EQ(run_blocking(token_after(1ms, "a")).value, "a");
    auto r = run_blocking(boxed(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 5);
    // Without an executor the coroutine runs on the calling thread.
    EXPECT_EQ(run_blocking(thread_of()), std::this_thread::get_id());
    bool ran = false;
    // The flag is a parameter and not a capture: parameters are kept in the coroutine frame, while
    // captures live in the closure object.
    run_blocking([](bool& flag) -> asio::awaitable<void> {
        co_await voxlet_core::sleep_for(1ms);
        flag = true;
    }(ran));
    EXPECT_TRUE(ran);
    EXPECT_THROW(run_blocking(throws_after_a_wait()), std::invalid_argument);
}

TEST(RunBlocking, OnAnExecutorRunsThereAndWaitsHere) {
    // With a single thread the id seen in the first call identifies the pool, so the executor
    // overload can be compared with it below.
    asio::thread_pool pool(1);
    const auto worker = run_blocking(pool, thread_of());
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(run_blocking(pool.get_executor(), thread_of()), worker);
    EXPECT_EQ(run_blocking(pool, token_after(1ms, "b")).value, "b");
    auto r = run_blocking(pool, boxed(6));
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 6);
    EXPECT_THROW(run_blocking(pool, throws_after_a_wait()), std::invalid_argument);
    EXPECT_THROW(run_blocking(pool,
                              []() -> asio::awaitable<void> {
                                  co_await voxlet_core::sleep_for(1ms);
                                  throw std::out_of_range("void too");
                              }()),
                 std::out_of_range);
}

TEST(RunBlocking, ACoroutineDroppedUnfinishedIsAnErrorNotAHang) {
    // The context and the guard are held by pointer so that the dropper thread can destroy them
    // while this thread is still waiting.
    auto io = std::make_unique<asio::io_context>();
    // Keeps run() from returning before the coroutine has been handed to the context.
    auto work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
    const auto ex = io->get_executor();
    std::thread loop([&io] { io->run(); });
    // The order matters: stop makes run() return, join makes sure no thread is inside the context,
    // the guard goes before the context it refers to, and destroying the context drops the
    // coroutine.
    std::thread dropper([&] {
        std::this_thread::sleep_for(100ms);
        io->stop();
        loop.join();
        work.reset();
        io.reset();  // destroys the suspended coroutine
    });
    // The 60 s wait cannot end in time, so the call can return only because the coroutine was
    // destroyed, which must surface as an exception.
    EXPECT_THROW(run_blocking(ex, token_after(60s, "never")), std::runtime_error);
    dropper.join();
}

TEST(RunOn, RunsOnTheGivenExecutorAndHandsBackWhatCoSpawnCannot) {
    asio::thread_pool other(1);
    const auto other_thread = run_blocking(other, thread_of());
    auto here_and_there = [](asio::thread_pool& other) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto there = co_await voxlet_core::run_on(other, thread_of());
        co_return std::pair{std::this_thread::get_id(), there};
    };
    const auto [here, there] = run_blocking(here_and_there(other));
    // After awaiting work on the pool, the coroutine goes on where it started, on this thread's
    // loop.
    EXPECT_EQ(here, std::this_thread::get_id());
    EXPECT_EQ(there, other_thread);

    auto values = [](asio::thread_pool& other) -> asio::awaitable<std::string> {
        // Token has no default and the boxed pointer below cannot be copied, so both kinds of
        // result cross between executors.
        auto token = co_await voxlet_core::run_on(other.get_executor(), token_after(1ms, "c"));
        auto r = co_await voxlet_core::run_on(other, boxed(7));
        co_return token.value + std::to_string(**r);
    };
    EXPECT_EQ(run_blocking(values(other)), "c7");

    auto rethrows = [](asio::thread_pool& other) -> asio::awaitable<int> {
        co_return co_await voxlet_core::run_on(other, throws_after_a_wait());
    };
    EXPECT_THROW(run_blocking(rethrows(other)), std::invalid_argument);
}

TEST(RunOn, AbortingTheAwaitingTaskCancelsTheOperation) {
    asio::io_context io;
    asio::thread_pool other(1);
    bool finished = false;
    auto waits_there = [](asio::thread_pool& other, bool& done) -> asio::awaitable<void> {
        (void)co_await voxlet_core::run_on(other, token_after(60s, "late"));
        done = true;
    };
    // Nothing runs until io.run() below, which also makes this thread the one that drives the
    // awaiting task.
    auto task = voxlet_core::spawn(io.get_executor(), waits_there(other, finished));
    // Aborts from a third thread after 50 ms, when the task should be waiting for the pool.
    std::thread aborter([&task] {
        std::this_thread::sleep_for(50ms);
        task.abort();
    });
    const auto started = std::chrono::steady_clock::now();
    io.run();  // returns once the task has ended
    aborter.join();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(task.is_finished());
    // Half of the 60 s wait: staying below it shows that run() ended through the abort and not
    // because the timer ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(WithDeadlineOr, TheResultInTimeOrTheGivenErrorMarkedTimedOut) {
    auto slow = [](std::chrono::milliseconds d) -> asio::awaitable<Result<std::string>> {
        co_await voxlet_core::sleep_for(d);
        co_return std::string("done");
    };
    // Finishes without suspending, so the failure is there well before the deadline.
    auto failing = []() -> asio::awaitable<Result<std::string>> {
        co_return Error("refused").with_kind(ErrorKind::Refused);
    };

    auto in_time = run_blocking(voxlet_core::with_deadline_or(5s, slow(1ms), Error("late")));
    ASSERT_TRUE(in_time);
    EXPECT_EQ(*in_time, "done");

    // The error passed in has no kind; the deadline adds TimedOut and leaves the text as given.
    auto late = run_blocking(voxlet_core::with_deadline_or(20ms, slow(60s), Error("等太久")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().chain(), "等太久");
    EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);

    // A failure of the operation itself comes through unchanged, and the replacement error is not
    // used.
    auto failed = run_blocking(voxlet_core::with_deadline_or(5s, failing(), Error("late")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "refused");
    EXPECT_EQ(failed.error().kind(), ErrorKind::Refused);
}

}  // namespace
