// The data-control clipboard's connection thread: it keeps the connection, tracks what the
// selection offers, and serves what we put there to the clients that ask for it.

#include "platform/wlroots/clipboard_impl.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/thread.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace dictova::platform::wlroots {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

// A reader gets this long to take what it asked for; one that stops reading is dropped then.
constexpr auto kServeLimit = std::chrono::seconds(5);
// Readers served at once; a client asking past that is answered with an empty read.
constexpr std::size_t kMostServed = 32;

}  // namespace

// `connection` is a member, so it ends after this body has destroyed what was bound through it.
// The current selection is a key of `offers` and goes with them.
DataControlClipboard::Impl::~Impl() {
    for (auto& o : outgoing) close(o.fd);
    for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
    if (own_source) zwlr_data_control_source_v1_destroy(own_source);
    if (control) zwlr_data_control_v1_destroy(control);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
}

// Jobs and listener callbacks both run on this thread, so they share the selection's state without
// a lock; `mu` guards the job queue.
void DataControlClipboard::Impl::loop() {
    voxlet_core::set_current_thread_name("wl-clipboard");
    // A reader that goes away must not end the process: writes to it fail with EPIPE, and the
    // signal stays pending on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (alive.load()) {
        // libwayland lets a read be prepared only while the event queue is empty, so leftovers are
        // dispatched first. A prepared read is then either carried out or cancelled, the latter
        // when a timeout, a job or a reader's pipe ended the poll.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) break;
        }
        wl_display_flush(display);
        std::vector<pollfd> fds{{wl_display_get_fd(display), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        for (const auto& o : outgoing) fds.push_back({o.fd, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), next_timeout_ms()) > 0 && (fds[0].revents & POLLIN)) {
            wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0 || wl_display_get_error(display) != 0) {
            log::err("[clipboard] Wayland 连接中断(错误 {})", wl_display_get_error(display));
            alive = false;
        }
        // Drained before the queue is taken: run() queues first and pokes second, so a job
        // arriving after the swap leaves the wake fd readable and the next poll returns at once.
        if (fds[1].revents & POLLIN) wake.drain();
        serve_readers();
        std::deque<std::packaged_task<void()>> now;
        {
            std::lock_guard lk(mu);
            now.swap(jobs);
            if (stopping) alive = false;
            if (!alive.load()) jobs.clear();
        }
        // Run without `mu`, since a job may wait for a whole roundtrip and run() needs the lock to
        // queue another.
        for (auto& j : now) j();
        settle_waiters(false);
    }
    settle_waiters(true);
}

// Takes over `fd`, closing it here when 32 answers are already under way. The shared item list
// keeps an answer's text alive even after the selection is replaced.
void DataControlClipboard::Impl::answer(int fd, std::shared_ptr<const ClipboardContent> items, std::size_t index) {
    if (outgoing.size() >= kMostServed) {
        log::err("[clipboard] 同时读取剪贴板的请求过多,拒绝一个");
        return void(close(fd));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    outgoing.push_back({fd, std::move(items), index, 0, std::chrono::steady_clock::now() + kServeLimit});
    serve_readers();
}

// Each answer resumes at its `done` offset: if a pipe takes 65536 of 100000 bytes, the answer
// stays listed and a later round offers the other 34464. The close tells the reader that the data
// has ended; an empty item goes straight to it.
void DataControlClipboard::Impl::serve_readers() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(outgoing, [&](Outgoing& o) {
        const std::string& data = (*o.items)[o.index].data;
        while (o.done < data.size()) {
            const auto n = write(o.fd, data.data() + o.done, data.size() - o.done);
            if (n > 0) {
                o.done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && now < o.deadline) return false;
            if (n < 0 && errno == EAGAIN)
                log::err("[clipboard] 读取方 {} 秒内没有读完剪贴板内容,放弃", kServeLimit.count());
            break;
        }
        close(o.fd);
        return true;
    });
}

// Gives poll its wait, -1 being no limit. Rounding up keeps 0.4 ms from becoming 0 and spinning
// until the deadline. A deadline already past gives 0; one over a minute away wakes the loop early
// to compute again.
int DataControlClipboard::Impl::next_timeout_ms() const {
    if (waiters.empty() && outgoing.empty()) return -1;
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& w : waiters) next = std::min(next, w.deadline);
    for (const auto& o : outgoing) next = std::min(next, o.deadline);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// The request test comes before the deadline test, so one noticed in the same round as the
// deadline still counts. With `since` at 10 s, a request at 9 s leaves the waiter waiting and one
// at 10 s answers true.
void DataControlClipboard::Impl::settle_waiters(bool ending) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Waiter> keep;
    for (auto& w : waiters) {
        if (taken_at && *taken_at >= w.since) {
            w.done(true);
        } else if (ending || now >= w.deadline) {
            w.done(false);
        } else {
            keep.push_back(std::move(w));
        }
    }
    waiters = std::move(keep);
}

Result<int> DataControlClipboard::Impl::receive(const std::string& type) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error("创建管道失败");
    zwlr_data_control_offer_v1_receive(selection, type.c_str(), fds[1]);
    wl_display_flush(display);
    // A pipe ends once no write end is open; keeping ours would leave the reader waiting out its
    // time limit after the owner had finished.
    close(fds[1]);
    return fds[0];
}

Result<int> DataControlClipboard::Impl::receive_text() {
    if (!selection) return Error("剪贴板是空的");
    const auto& types = offers[selection];
    // Our order decides, not the owner's: an offer of STRING and text/plain is read as text/plain.
    for (auto want : kTextTypes) {
        if (std::find(types.begin(), types.end(), want) != types.end()) return receive(std::string(want));
    }
    std::string offered;
    for (const auto& t : types) offered += (offered.empty() ? "" : ", ") + t;
    return Error::format("剪贴板里没有文本(只有 {})", offered.empty() ? "无类型" : offered);
}

Result<void> DataControlClipboard::Impl::set_items(std::shared_ptr<const ClipboardContent> items) {
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
    // Static because libwayland keeps the pointer to the listener, not a copy.
    static const zwlr_data_control_source_v1_listener listener{
        .send =
            [](void* data, zwlr_data_control_source_v1* src, const char* type, int32_t fd) {
                auto& self = *static_cast<Impl*>(data);
                if (src != self.own_source || !self.own_items) return void(close(fd));
                const auto& items = *self.own_items;
                const auto it =
                    std::find_if(items.begin(), items.end(), [&](const ClipboardItem& i) { return i.target == type; });
                if (it == items.end()) return void(close(fd));
                // Marks the request, not the end of the reading, so a reader that stops halfway
                // still counts.
                self.taken_at = std::chrono::steady_clock::now();
                self.answer(fd, self.own_items, static_cast<std::size_t>(it - items.begin()));
            },
        .cancelled =
            [](void* data, zwlr_data_control_source_v1* src) {
                auto& self = *static_cast<Impl*>(data);
                // Replacing our own selection cancels the old source when `own_source` already
                // names the new one, whose content must stay.
                if (src == self.own_source) {
                    self.own_source = nullptr;
                    self.own_items.reset();
                }
                zwlr_data_control_source_v1_destroy(src);
            },
    };
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    for (const auto& item : *items) zwlr_data_control_source_v1_offer(source, item.target.c_str());
    zwlr_data_control_v1_set_selection(control, source);
    // Set before the roundtrip below, which may already dispatch a request for this source; the
    // listener would turn it away as not ours.
    own_source = source;
    own_items = std::move(items);
    taken_at.reset();
    // Once the compositor has taken it, a paste sees the new text.
    if (wl_display_roundtrip(display) < 0) return Error("Wayland 连接中断");
    return voxlet_core::ok();
}

namespace {

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<DataControlClipboard::Impl*>(data)->offers[offer].emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOffer{on_offer_type};

// The offer's types and the selection event follow this one, so the listener is attached here,
// before they are dispatched.
void on_data_offer(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<DataControlClipboard::Impl*>(data)->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOffer, data);
}
// A null `offer` means the selection is empty. The replaced offer loses its entry too, so no
// destroyed pointer stays behind as a key.
void on_selection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    auto& self = *static_cast<DataControlClipboard::Impl*>(data);
    if (self.selection && self.selection != offer) {
        zwlr_data_control_offer_v1_destroy(self.selection);
        self.offers.erase(self.selection);
    }
    self.selection = offer;
}
void on_finished(void* data, zwlr_data_control_v1*) { static_cast<DataControlClipboard::Impl*>(data)->alive = false; }
const zwlr_data_control_v1_listener kControl{on_data_offer, on_selection, on_finished};

}  // namespace

// Until the thread starts, this one is alone with the state, so the roundtrip can dispatch into
// it. An early return drops `impl`, whose destructor releases what was made so far.
Result<std::shared_ptr<DataControlClipboard::Impl>> DataControlClipboard::Impl::open() {
    auto impl = std::make_shared<Impl>();
    auto on_global = [raw = impl.get()](wl_registry* registry, std::uint32_t name, std::string_view interface,
                                        std::uint32_t) {
        if (interface == zwlr_data_control_manager_v1_interface.name) {
            raw->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        }
    };
    if (auto opened = wl::Connection::open(impl->connection, 1, on_global); !opened) return std::move(opened).error();
    impl->display = impl->connection->display();
    if (!impl->manager) return Error("合成器没有提供 zwlr_data_control_manager_v1");
    impl->control = zwlr_data_control_manager_v1_get_data_control(impl->manager, impl->connection->seat());
    zwlr_data_control_v1_add_listener(impl->control, &kControl, impl.get());
    // The current selection comes at once.
    if (wl_display_roundtrip(impl->display) < 0) return Error("建立 Wayland 剪贴板控制失败");
    try {
        // The thread's own copy of `impl` keeps the connection until loop() returns, even if the
        // clipboard has opened a new one.
        std::thread([impl] { impl->loop(); }).detach();
    } catch (const std::system_error& e) {
        return Error::format("启动 wl-clipboard 线程失败:{}", e.what());
    }
    return impl;
}

// The lock is held while opening, so two callers at once share one connection instead of making
// two.
Result<std::shared_ptr<DataControlClipboard::Impl>> DataControlClipboard::connection() {
    std::lock_guard lk(mutex_);
    if (!impl_ || !impl_->alive.load()) {
        auto opened = Impl::open();
        if (!opened) return std::move(opened).error().context("[clipboard] 连接 Wayland 剪贴板");
        impl_ = std::move(*opened);
    }
    return impl_;
}

}  // namespace dictova::platform::wlroots
