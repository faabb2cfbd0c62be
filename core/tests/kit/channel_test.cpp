/*
 * Tests the channel, the oneshot and the coroutine tasks, both with blocking calls from threads
 * and with awaited ones on an io_context. The channel tests follow items from sender to receiver
 * and pin what each side sees when the queue is full, the other end goes away or a wait is
 * cancelled. Where timing matters they step the io_context with poll(), so a completion can be
 * seen to be still pending and then to arrive. The task tests cover aborting, dropping a handle
 * and racing a deadline.
 */
#include "voxlet_core/channel.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace voxlet_core;
using namespace std::chrono_literals;

TEST(Channel, EndsAfterLastSenderButDeliversQueuedItemsFirst) {
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    EXPECT_EQ(tx2.try_send(2), TrySend::Ok);
    tx.reset();
    // tx2 is still open and two items are queued, so the channel has not ended.
    EXPECT_FALSE(rx.ended());
    tx2.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    // With no sender left, an empty queue returns nullopt at once instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, TrySendSaysFullOrClosed) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    EXPECT_EQ(tx.try_send(2), TrySend::Full);
    rx.close();
    // The first item still fills the single slot, yet the answer is Closed: a closed receiver
    // takes precedence over a full queue.
    EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST(Channel, BlockingReceiveWakesOnSendFromAnotherThread) {
    auto [tx, rx] = unbounded_channel<std::string>();
    // The sender is moved into the thread and dies with it. If the test kept a live one, the last
    // recv() would wait forever.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.try_send("tail");
    });
    EXPECT_EQ(rx.recv(), "tail");
    t.join();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, AwaitableReceiveSeesItemsThenEnd) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    std::vector<int> got;
    bool ended = false;
    // co_spawn receives the lambda itself and keeps it alive until the coroutine ends, so its
    // captures stay valid across suspensions.
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.async_recv()) got.push_back(*v);
            ended = true;
        },
        asio::detached);
    std::thread producer([tx = std::move(tx)]() mutable {
        // The queue holds 2 items, so send() has to block again and again until the receiver makes
        // room; none of the 100 may be lost or reordered.
        for (int i = 0; i < 100; ++i) EXPECT_EQ(tx.send(i), TrySend::Ok);
    });
    // Must come before the join: this thread does the receiving, and the producer would stay
    // blocked on a full queue without it. run() returns when the coroutine ends, which takes the
    // producer's sender being gone.
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_TRUE(ended);
}

TEST(Channel, AsyncSendWaitsForRoomOnBoundedChannel) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    std::vector<TrySend> results;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) results.push_back(co_await tx.async_send(i));
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(results.size(), 1u);  // second send waits for room
    // Taking item 0 frees the only slot, which lets the waiting send of item 1 finish at the next
    // poll. Item 2 then waits in its turn.
    EXPECT_EQ(rx.try_recv(), 0);
    io.poll();
    EXPECT_EQ(rx.try_recv(), 1);
    // Only the third send is left, so the coroutine ends and run() can return.
    io.run();
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(results, (std::vector<TrySend>{TrySend::Ok, TrySend::Ok, TrySend::Ok}));
}

// A cancelled wait completes as aborted and gives up its place: what comes next goes to the queue
// (or stays out of it), never to the handler that left.
TEST(Channel, CancelledWaitsCompleteAbortedAndLoseNothing) {
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // poll() would stop an io_context that ran out of work
    auto [tx, rx] = channel<int>(1);
    asio::cancellation_signal recv_cancel, send_cancel;
    std::vector<std::pair<boost::system::error_code, std::optional<int>>> received;
    rx.async_recv(asio::bind_cancellation_slot(
        recv_cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int> v) {
            received.emplace_back(ec, v);
        })));
    io.poll();
    recv_cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, asio::error::operation_aborted);
    EXPECT_FALSE(received[0].second);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);  // queued, not handed to the cancelled receive
    // Polls once more to show that the handler was called a single time and that the item did not
    // reach it.
    io.poll();
    EXPECT_EQ(received.size(), 1u);

    std::vector<std::pair<boost::system::error_code, TrySend>> sent;
    tx.async_send(2, asio::bind_cancellation_slot(send_cancel.slot(),
                                                  asio::bind_executor(io, [&](boost::system::error_code ec, TrySend r) {
                                                      sent.emplace_back(ec, r);
                                                  })));
    io.poll();
    EXPECT_TRUE(sent.empty());  // full: it waits
    send_cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, asio::error::operation_aborted);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // the cancelled send's item never moved in
    recv_cancel.emit(asio::cancellation_type::terminal);  // late: nothing left to cancel
    io.poll();
    EXPECT_EQ(received.size(), 1u);
}

// Dropping the other end completes a waiting operation: a send as Closed, a receive as the end.
TEST(Channel, DroppingTheOtherEndCompletesWaiters) {
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // poll() would stop an io_context that ran out of work
    // Declared outside the block because the handler refers to it and the result is checked after
    // both ends are gone.
    std::optional<std::pair<boost::system::error_code, TrySend>> sent;
    {
        auto [tx, rx] = channel<int>(1);
        EXPECT_EQ(tx.try_send(1), TrySend::Ok);
        tx.async_send(2, asio::bind_executor(io, [&](boost::system::error_code ec, TrySend r) { sent.emplace(ec, r); }));
        io.poll();
        EXPECT_FALSE(sent);
        rx.close();
        io.poll();
    }
    ASSERT_TRUE(sent);
    // A closed channel is a normal result with no error code; only a cancelled wait reports
    // operation_aborted.
    EXPECT_FALSE(sent->first);
    EXPECT_EQ(sent->second, TrySend::Closed);

    int completions = 0;
    // Starts with a value so that the nullopt expected at the end can only have come from the
    // handler.
    std::optional<int> got = 99;
    auto [tx, rx] = channel<int>(1);
    rx.async_recv(asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int> v) {
        EXPECT_FALSE(ec);
        got = v;
        ++completions;
    }));
    io.poll();
    EXPECT_EQ(completions, 0);
    tx.reset();
    io.poll();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(got, std::nullopt);
}

TEST(Oneshot, ValueOrClosedWithoutReply) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv(), 7);
    // The single value has been taken, so a second receive reports the end instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
    auto [tx2, rx2] = oneshot<int>();
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Task, AbortStopsAWaitingTaskAndDroppingTheHandleDoesNot) {
    asio::thread_pool pool(2);
    // tx stays alive during the wait. If it were dropped, the receive would end normally and the
    // outcome would be "received".
    auto [tx, rx] = unbounded_channel<int>();
    std::promise<std::string> outcome;
    // Coroutine lambdas take their state as parameters: captures would dangle once it suspends.
    auto waiter = [](Receiver<int> rx, std::promise<std::string>* outcome) -> asio::awaitable<void> {
        try {
            co_await rx.async_recv();
            outcome->set_value("received");
        } catch (const boost::system::system_error& e) {
            outcome->set_value(e.code() == asio::error::operation_aborted ? "aborted" : "other");
            // Rethrown after recording, so that the task itself still ends as aborted.
            throw;
        }
    };
    auto h = spawn(pool.get_executor(), waiter(std::move(rx), &outcome));
    // Gives the waiter time to suspend in async_recv, so that the abort hits a task that is really
    // waiting.
    std::this_thread::sleep_for(20ms);
    h.abort();
    EXPECT_EQ(outcome.get_future().get(), "aborted");

    std::promise<void> finished;
    {
        auto sleeper = [](std::promise<void>* done) -> asio::awaitable<void> {
            co_await sleep_for(30ms);
            done->set_value();
        };
        // The handle goes away at the end of this block, long before the 30 ms are over; the task
        // must still fulfil its promise.
        auto dropped = spawn(pool.get_executor(), sleeper(&finished));
    }
    EXPECT_EQ(finished.get_future().wait_for(2s), std::future_status::ready);
    // The promises are destroyed before the pool, which was declared first, so the pool's work has
    // to finish here while they still exist.
    pool.join();
}

TEST(Task, DeadlineRace) {
    asio::io_context io;
    std::optional<int> fast, slow;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto value_after = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
                co_await sleep_for(d);
                co_return v;
            };
            // 1 ms is well within 200 ms, so the value comes through; below, 500 ms against 10 ms
            // gives nullopt.
            fast = co_await with_deadline(200ms, value_after(1ms, 1));
            slow = co_await with_deadline(10ms, value_after(500ms, 2));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(fast, 1);
    EXPECT_EQ(slow, std::nullopt);
}
