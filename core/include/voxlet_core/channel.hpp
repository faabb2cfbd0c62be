#pragma once
// Multi-producer, single-consumer channels shared by threads and coroutines.
//
// - bounded (capacity > 0) or unbounded (capacity 0);
// - try_send never blocks: it says Full or Closed;
// - the receiver waits either blocking (threads) or through co_await (coroutines);
// - the channel ends when the last Sender is destroyed, and items queued before that are still
//   received first (the tail audio block of a recording depends on it);
// - dropping the Receiver closes the channel for senders and drops what is queued.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace voxlet_core {

enum class TrySend { Ok, Full, Closed };

namespace detail {

// A waiting operation's completion, type-erased. It keeps its executor busy while it waits and
// always completes through a post, never inline in the caller's stack.
template <typename... Args>
class Completion {
public:
    Completion() = default;
    template <typename Handler>
    explicit Completion(Handler h) : p_(std::make_unique<Impl<Handler>>(std::move(h))) {}
    explicit operator bool() const { return static_cast<bool>(p_); }
    void complete(Args... args) {
        auto p = std::move(p_);
        p->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <typename Handler>
    struct Impl : Base {
        explicit Impl(Handler h)
            : work(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler(std::move(h)) {}
        void complete(Args... args) override {
            auto ex = work.get_executor();
            boost::asio::post(
                ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
            work.reset();
        }
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
        Handler handler;
    };
    std::unique_ptr<Base> p_;
};

template <typename T>
struct ChannelState {
    using Signature = void(boost::system::error_code, std::optional<T>);
    using SendSignature = void(boost::system::error_code, TrySend);
    using RecvCompletion = Completion<boost::system::error_code, std::optional<T>>;
    using SendCompletion = Completion<boost::system::error_code, TrySend>;

    struct PendingSend {
        std::uint64_t id;
        T item;
        SendCompletion handler;
    };

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity;  // 0 = unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    RecvCompletion waiter;
    std::uint64_t waiter_id = 0;
    std::deque<PendingSend> pending_sends;
    std::uint64_t next_id = 1;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
    bool ended() const { return senders == 0; }

    // Called with the lock held after a pop: one blocked async sender may move in.
    std::optional<PendingSend> admit_pending_send() {
        if (pending_sends.empty() || full()) return std::nullopt;
        PendingSend p = std::move(pending_sends.front());
        pending_sends.pop_front();
        items.push_back(std::move(p.item));
        return p;
    }
};

template <typename Handler, typename... Args>
void complete_later(Handler handler, Args&&... args) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(
        ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}

// Lets a waiting operation be cancelled through its handler's slot. `take` runs under the lock and
// hands back the operation's completion while it still waits (an empty one once it has completed);
// the completion then sees operation_aborted with `aborted`.
template <typename State, typename Handler, typename Take, typename... Args>
void cancel_through_slot(Handler& handler, const std::shared_ptr<State>& st, Take take, Args... aborted) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([w = std::weak_ptr<State>(st), take = std::move(take),
                 ... aborted = std::move(aborted)](boost::asio::cancellation_type) mutable {
        auto st = w.lock();
        if (!st) return;
        std::unique_lock lk(st->mu);
        auto h = take(*st);
        lk.unlock();
        if (h) h.complete(boost::system::error_code(boost::asio::error::operation_aborted), std::move(aborted)...);
    });
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->mu);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Releases this sender now; when it was the last one the channel ends.
    void reset() {
        if (!st_) return;
        auto st = std::move(st_);
        typename detail::ChannelState<T>::RecvCompletion w;
        {
            std::lock_guard lk(st->mu);
            if (--st->senders != 0) return;
            if (st->items.empty()) w = std::move(st->waiter);
        }
        st->cv.notify_all();
        if (w) w.complete(boost::system::error_code{}, std::optional<T>{});
    }

    explicit operator bool() const { return static_cast<bool>(st_); }

    TrySend try_send(T item) {
        if (!st_) return TrySend::Closed;
        std::unique_lock lk(st_->mu);
        if (!st_->receiver_alive) return TrySend::Closed;
        if (st_->full()) return TrySend::Full;
        deliver_locked(std::move(item), lk);
        return TrySend::Ok;
    }

    // Blocking send for plain threads: waits while a bounded channel is full.
    TrySend send(T item) {
        if (!st_) return TrySend::Closed;
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return !st_->receiver_alive || !st_->full(); });
        if (!st_->receiver_alive) return TrySend::Closed;
        deliver_locked(std::move(item), lk);
        return TrySend::Ok;
    }

    // Awaitable send for coroutines: suspends while a bounded channel is full.
    // Completes with Ok or Closed; an aborted task sees operation_aborted.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_send(T item, Token&& token = {}) {
        using State = detail::ChannelState<T>;
        return boost::asio::async_initiate<Token, typename State::SendSignature>(
            [st = st_](auto handler, T item) {
                if (!st)
                    return detail::complete_later(std::move(handler), boost::system::error_code{}, TrySend::Closed);
                std::unique_lock lk(st->mu);
                if (!st->receiver_alive) {
                    lk.unlock();
                    return detail::complete_later(std::move(handler), boost::system::error_code{}, TrySend::Closed);
                }
                if (!st->full()) {
                    Sender::deliver_locked_on(st, std::move(item), lk);
                    return detail::complete_later(std::move(handler), boost::system::error_code{}, TrySend::Ok);
                }
                const auto id = st->next_id++;
                detail::cancel_through_slot(
                    handler, st,
                    [id](State& s) {
                        typename State::SendCompletion h;
                        for (auto it = s.pending_sends.begin(); it != s.pending_sends.end(); ++it) {
                            if (it->id != id) continue;
                            h = std::move(it->handler);
                            s.pending_sends.erase(it);
                            break;
                        }
                        return h;
                    },
                    TrySend::Closed);
                st->pending_sends.push_back({id, std::move(item), typename State::SendCompletion(std::move(handler))});
            },
            token, std::move(item));
    }

private:
    friend class Receiver<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    void deliver_locked(T item, std::unique_lock<std::mutex>& lk) { deliver_locked_on(st_, std::move(item), lk); }

    static void deliver_locked_on(const std::shared_ptr<detail::ChannelState<T>>& st, T item,
                                  std::unique_lock<std::mutex>& lk) {
        if (st->waiter) {
            auto w = std::move(st->waiter);
            lk.unlock();
            w.complete(boost::system::error_code{}, std::optional<T>(std::move(item)));
            return;
        }
        st->items.push_back(std::move(item));
        lk.unlock();
        st->cv.notify_all();
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        st_ = std::move(o.st_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return static_cast<bool>(st_); }

    // Blocking receive: the next item, or nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return !st_->items.empty() || st_->ended(); });
        return pop_locked(lk);
    }

    // Blocking receive with a limit; nullopt on timeout as on end (ended() tells them apart).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        st_->cv.wait_for(lk, limit, [&] { return !st_->items.empty() || st_->ended(); });
        return pop_locked(lk);
    }

    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        return pop_locked(lk);
    }

    // True once every sender is gone and nothing is left to receive.
    bool ended() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->ended() && st_->items.empty();
    }

    std::size_t size() const {
        if (!st_) return 0;
        std::lock_guard lk(st_->mu);
        return st_->items.size();
    }

    // Awaitable receive: completes with the next item or nullopt at the end; an aborted task
    // sees operation_aborted.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_recv(Token&& token = {}) {
        using State = detail::ChannelState<T>;
        return boost::asio::async_initiate<Token, typename State::Signature>(
            [st = st_](auto handler) {
                if (!st)
                    return detail::complete_later(std::move(handler), boost::system::error_code{}, std::optional<T>{});
                std::unique_lock lk(st->mu);
                if (!st->items.empty() || st->ended()) {
                    auto item = pop_locked_on(st, lk);
                    return detail::complete_later(std::move(handler), boost::system::error_code{}, std::move(item));
                }
                const auto id = ++st->waiter_id;
                detail::cancel_through_slot(
                    handler, st,
                    [id](State& s) {
                        typename State::RecvCompletion h;
                        if (s.waiter && s.waiter_id == id) h = std::move(s.waiter);
                        return h;
                    },
                    std::optional<T>{});
                st->waiter = typename State::RecvCompletion(std::move(handler));
            },
            token);
    }

    // Closes the channel for senders and drops whatever is queued.
    void close() {
        if (!st_) return;
        auto st = std::move(st_);
        std::deque<typename detail::ChannelState<T>::PendingSend> sends;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st->mu);
            st->receiver_alive = false;
            dropped.swap(st->items);
            sends.swap(st->pending_sends);
        }
        st->cv.notify_all();
        for (auto& p : sends) p.handler.complete(boost::system::error_code{}, TrySend::Closed);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) { return pop_locked_on(st_, lk); }

    static std::optional<T> pop_locked_on(const std::shared_ptr<detail::ChannelState<T>>& st,
                                          std::unique_lock<std::mutex>& lk) {
        if (st->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(st->items.front()));
        st->items.pop_front();
        auto admitted = st->admit_pending_send();
        lk.unlock();
        st->cv.notify_all();
        if (admitted) admitted->handler.complete(boost::system::error_code{}, TrySend::Ok);
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// capacity 0 = unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return channel<T>(0);
}

// One-shot reply: one value, or "closed without a reply" when the sender is dropped unused.
template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    // Returns false when the receiver is gone.
    bool send(T value) {
        auto tx = std::move(tx_);
        return tx.try_send(std::move(value)) == TrySend::Ok;
    }

private:
    Sender<T> tx_;
};

template <typename T>
using OneshotReceiver = Receiver<T>;

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [tx, rx] = channel<T>(1);
    return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace voxlet_core
