#include "platform/wlroots/clipboard.hpp"

#include "platform/posix/wake_fd.hpp"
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
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace dictova::platform::wlroots {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

// Text types in order of preference; the first is what GTK and Qt offer and ask for.
constexpr std::array<std::string_view, 5> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                                        "STRING"};
// X11's selection-protocol requests, which GTK lists among a Wayland selection's types but never
// answers: reading one only waits out the time limit.
constexpr std::array<std::string_view, 7> kProtocolTypes = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "DELETE", "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY"};
constexpr auto kJobLimit = std::chrono::seconds(5);

// A reader gets this long to take what it asked for; one that stops reading is dropped then.
constexpr auto kServeLimit = std::chrono::seconds(5);
// Readers served at once; a client asking past that is answered with an empty read.
constexpr std::size_t kMostServed = 32;

// One answer to a reader, written from the connection's loop as the pipe takes it.
struct Outgoing {
    int fd = -1;
    std::shared_ptr<const ClipboardContent> items;
    std::size_t index = 0;
    std::size_t done = 0;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

struct DataControlClipboard::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_v1* control = nullptr;

    // Only the connection's thread touches these.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;
    zwlr_data_control_source_v1* own_source = nullptr;
    std::shared_ptr<const ClipboardContent> own_items;
    // When a client last asked for the data of what we hold, and who waits for that.
    std::optional<std::chrono::steady_clock::time_point> taken_at;
    struct Waiter {
        std::chrono::steady_clock::time_point since, deadline;
        std::function<void(bool)> done;
    };
    std::vector<Waiter> waiters;
    std::vector<Outgoing> outgoing;

    std::mutex mu;
    std::deque<std::packaged_task<void()>> jobs;
    bool stopping = false;
    std::atomic<bool> alive{true};
    posix::WakeFd wake;

    ~Impl() {
        for (auto& o : outgoing) close(o.fd);
        for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
        if (own_source) zwlr_data_control_source_v1_destroy(own_source);
        if (control) zwlr_data_control_v1_destroy(control);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    // Runs `job` on the connection's thread and returns its result. A job whose caller gave up
    // waiting is dropped unrun: it holds nothing of the caller's (it gets the connection as its
    // argument and captures by value), and what it would make (a pipe, a source) nobody would take.
    template <class T>
    Result<T> run(std::function<Result<T>(Impl&)> job) {
        auto result = std::make_shared<std::optional<Result<T>>>();
        auto left = std::make_shared<std::atomic<bool>>(false);
        std::packaged_task<void()> task([this, job = std::move(job), result, left] {
            if (!left->load()) result->emplace(job(*this));
        });
        auto done = task.get_future();
        {
            std::lock_guard lk(mu);
            if (!alive.load()) return Error("Wayland 连接已断开");
            jobs.push_back(std::move(task));
        }
        wake.poke();
        if (done.wait_for(kJobLimit) != std::future_status::ready) {
            left->store(true);
            return Error("Wayland 剪贴板线程没有回应");
        }
        try {
            done.get();
        } catch (const std::future_error&) {
            return Error("Wayland 连接已断开");
        }
        if (!*result) return Error("Wayland 剪贴板线程没有回应");
        return std::move(**result);
    }

    void loop() {
        voxlet_core::set_current_thread_name("wl-clipboard");
        // A reader that goes away must not end the process: writes to it fail with EPIPE, and the
        // signal stays pending on this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (alive.load()) {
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
            if (fds[1].revents & POLLIN) wake.drain();
            serve_readers();
            std::deque<std::packaged_task<void()>> now;
            {
                std::lock_guard lk(mu);
                now.swap(jobs);
                if (stopping) alive = false;
                if (!alive.load()) jobs.clear();
            }
            for (auto& j : now) j();
            settle_waiters(false);
        }
        settle_waiters(true);
    }

    // A reader asked for one of our types: answered from this loop, never blocking it.
    void answer(int fd, std::shared_ptr<const ClipboardContent> items, std::size_t index) {
        if (outgoing.size() >= kMostServed) {
            log::err("[clipboard] 同时读取剪贴板的请求过多,拒绝一个");
            return void(close(fd));
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        outgoing.push_back({fd, std::move(items), index, 0, std::chrono::steady_clock::now() + kServeLimit});
        serve_readers();
    }

    // Writes what each reader's pipe takes now; drops the finished, the gone and the late.
    void serve_readers() {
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

    int next_timeout_ms() const {
        if (waiters.empty() && outgoing.empty()) return -1;
        auto next = std::chrono::steady_clock::time_point::max();
        for (const auto& w : waiters) next = std::min(next, w.deadline);
        for (const auto& o : outgoing) next = std::min(next, o.deadline);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }

    // Answers each waiter whose data was asked for, or whose time is up (all of them at the end).
    void settle_waiters(bool ending) {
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

    // On the connection's thread: a pipe that the selection's owner writes `type` into.
    Result<int> receive(const std::string& type) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return Error("创建管道失败");
        zwlr_data_control_offer_v1_receive(selection, type.c_str(), fds[1]);
        wl_display_flush(display);
        close(fds[1]);
        return fds[0];
    }

    Result<int> receive_text() {
        if (!selection) return Error("剪贴板是空的");
        const auto& types = offers[selection];
        for (auto want : kTextTypes) {
            if (std::find(types.begin(), types.end(), want) != types.end()) return receive(std::string(want));
        }
        std::string offered;
        for (const auto& t : types) offered += (offered.empty() ? "" : ", ") + t;
        return Error::format("剪贴板里没有文本(只有 {})", offered.empty() ? "无类型" : offered);
    }

    Result<void> set_items(std::shared_ptr<const ClipboardContent> items) {
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
        static const zwlr_data_control_source_v1_listener listener{
            .send =
                [](void* data, zwlr_data_control_source_v1* src, const char* type, int32_t fd) {
                    auto& self = *static_cast<Impl*>(data);
                    if (src != self.own_source || !self.own_items) return void(close(fd));
                    const auto& items = *self.own_items;
                    const auto it = std::find_if(items.begin(), items.end(),
                                                 [&](const ClipboardItem& i) { return i.target == type; });
                    if (it == items.end()) return void(close(fd));
                    self.taken_at = std::chrono::steady_clock::now();
                    self.answer(fd, self.own_items, static_cast<std::size_t>(it - items.begin()));
                },
            .cancelled =
                [](void* data, zwlr_data_control_source_v1* src) {
                    auto& self = *static_cast<Impl*>(data);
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
        own_source = source;
        own_items = std::move(items);
        taken_at.reset();
        // Once the compositor has taken it, a paste sees the new text.
        if (wl_display_roundtrip(display) < 0) return Error("Wayland 连接中断");
        return voxlet_core::ok();
    }

    static Result<std::shared_ptr<Impl>> open();
};

namespace {

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<DataControlClipboard::Impl*>(data)->offers[offer].emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOffer{on_offer_type};

void on_data_offer(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<DataControlClipboard::Impl*>(data)->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOffer, data);
}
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

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto& self = *static_cast<DataControlClipboard::Impl*>(data);
    if (std::string_view(interface) == wl_seat_interface.name && !self.seat) {
        self.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::string_view(interface) == zwlr_data_control_manager_v1_interface.name) {
        self.manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

}  // namespace

Result<std::shared_ptr<DataControlClipboard::Impl>> DataControlClipboard::Impl::open() {
    auto impl = std::make_shared<Impl>();
    impl->display = wl_display_connect(nullptr);
    if (!impl->display) return Error("连不上 Wayland 合成器(WAYLAND_DISPLAY)");
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &kRegistry, impl.get());
    if (wl_display_roundtrip(impl->display) < 0) return Error("读取 Wayland 全局对象失败");
    if (!impl->seat) return Error("合成器没有提供 wl_seat");
    if (!impl->manager) return Error("合成器没有提供 zwlr_data_control_manager_v1");
    impl->control = zwlr_data_control_manager_v1_get_data_control(impl->manager, impl->seat);
    zwlr_data_control_v1_add_listener(impl->control, &kControl, impl.get());
    // The current selection comes at once.
    if (wl_display_roundtrip(impl->display) < 0) return Error("建立 Wayland 剪贴板控制失败");
    try {
        std::thread([impl] { impl->loop(); }).detach();
    } catch (const std::system_error& e) {
        return Error::format("启动 wl-clipboard 线程失败:{}", e.what());
    }
    return impl;
}

Result<std::shared_ptr<DataControlClipboard::Impl>> DataControlClipboard::connection() {
    std::lock_guard lk(mutex_);
    if (!impl_ || !impl_->alive.load()) {
        auto opened = Impl::open();
        if (!opened) return std::move(opened).error().context("[clipboard] 连接 Wayland 剪贴板");
        impl_ = std::move(*opened);
    }
    return impl_;
}

namespace {

// Reads a pipe to its end, within the budget's time and bytes.
Result<std::string> read_whole(int in, const SnapshotBudget& budget) {
    std::string data;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(budget.deadline() - std::chrono::steady_clock::now());
        pollfd p{in, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            close(in);
            return Error("读取剪贴板超时(剪贴板的主人没有及时交出内容)");
        }
        char buf[65536];
        const auto n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > budget.bytes_left() - std::min(data.size(), budget.bytes_left())) {
            close(in);
            return Error("内容超过上限");
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    close(in);
    return data;
}

// The order to read an owner's types in: the text types first, in order of preference, then the
// rest as offered; the selection-protocol names are no content.
std::vector<std::string> read_order(const std::vector<std::string>& offered) {
    std::vector<std::string> order;
    for (auto text : kTextTypes) {
        if (std::find(offered.begin(), offered.end(), text) != offered.end()) order.emplace_back(text);
    }
    for (const auto& type : offered) {
        const bool known = std::find(order.begin(), order.end(), type) != order.end() ||
                           std::find(kProtocolTypes.begin(), kProtocolTypes.end(), type) != kProtocolTypes.end();
        if (!known) order.push_back(type);
    }
    return order;
}

// The item that is the plain UTF-8 text: X11's name for it first, which XWayland's owners offer.
std::optional<std::size_t> plain_text_item(const ClipboardContent& content) {
    for (std::string_view type : {kTextTypes[1], kTextTypes[0]}) {
        const auto it = std::find_if(content.begin(), content.end(), [&](const ClipboardItem& i) { return i.target == type; });
        if (it != content.end()) return static_cast<std::size_t>(it - content.begin());
    }
    return std::nullopt;
}

ClipboardContent text_items(std::string_view text) {
    ClipboardContent items;
    for (auto type : kTextTypes) items.push_back({std::string(type), std::string(type), 8, std::string(text)});
    return items;
}

}  // namespace

Result<std::string> DataControlClipboard::read_text() {
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    // Our own content is answered here: the connection's thread cannot serve and read at once.
    auto fd = (*impl)->run<std::variant<int, std::string>>([](Impl& self) -> Result<std::variant<int, std::string>> {
        if (self.own_source && self.own_items && self.selection) {
            for (const auto& item : *self.own_items) {
                if (item.target == kTextTypes[0]) return item.data;
            }
        }
        auto received = self.receive_text();
        if (!received) return std::move(received).error();
        return *received;
    });
    if (!fd) return std::move(fd).error().context("读取剪贴板");
    if (auto* own = std::get_if<std::string>(&*fd)) return std::move(*own);
    return read_whole(std::get<int>(*fd), SnapshotBudget(limits_));
}

Result<void> DataControlClipboard::write_text(std::string_view text) {
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    auto items = std::make_shared<const ClipboardContent>(text_items(text));
    return (*impl)->run<void>([items](Impl& self) { return self.set_items(items); });
}

Result<void> DataControlClipboard::write_paste(std::string_view text) { return write_text(text); }

ClipboardSnapshot DataControlClipboard::snapshot() {
    ClipboardSnapshot snap;
    auto impl = connection();
    if (!impl) {
        snap.clipboard_missing = fmt::format("{:#}", impl.error());
        return snap;
    }
    struct Offered {
        std::optional<ClipboardContent> own;
        std::vector<std::string> types;
    };
    auto offered = (*impl)->run<Offered>([](Impl& self) -> Result<Offered> {
        if (self.own_source && self.own_items && self.selection) return Offered{*self.own_items, {}};
        if (!self.selection) return Error("剪贴板是空的");
        return Offered{std::nullopt, self.offers[self.selection]};
    });
    if (!offered) {
        snap.clipboard_missing = fmt::format("{:#}", offered.error());
        return snap;
    }
    if (offered->own) {
        snap.clipboard = std::move(*offered->own);
        snap.clipboard_text_item = plain_text_item(*snap.clipboard);
        return snap;
    }
    // Every type within one budget, the text first; once something does not fit, the text alone.
    SnapshotBudget budget(limits_);
    ClipboardContent content;
    for (const auto& type : read_order(offered->types)) {
        Result<std::string> data = Error("时间或大小预算已用完");
        if (!budget.spent()) {
            auto fd = (*impl)->run<int>([type](Impl& self) { return self.receive(type); });
            data = fd ? read_whole(*fd, budget) : Result<std::string>(std::move(fd).error());
        }
        if (!data) {
            const auto is_text = [](const ClipboardItem& i) {
                return std::find(kTextTypes.begin(), kTextTypes.end(), i.target) != kTextTypes.end();
            };
            std::erase_if(content, [&](const ClipboardItem& i) { return !is_text(i); });
            log::out("[clipboard] 旧剪贴板内容没能完整保存({}:{:#}),{}", type, data.error(),
                     content.empty() ? "其中没有文本,不保存" : "只保存其中的文本");
            break;
        }
        budget.spend(data->size());
        content.push_back({type, type, 8, std::move(*data)});
    }
    if (content.empty()) {
        snap.clipboard_missing = "剪贴板的主人没有交出任何内容";
    } else {
        snap.clipboard = std::move(content);
        snap.clipboard_text_item = plain_text_item(*snap.clipboard);
    }
    return snap;
}

Result<void> DataControlClipboard::restore(const ClipboardSnapshot& snapshot) {
    if (!snapshot.clipboard) return voxlet_core::ok();
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    auto items = std::make_shared<const ClipboardContent>(*snapshot.clipboard);
    return (*impl)->run<void>([items](Impl& self) { return self.set_items(items); });
}

void DataControlClipboard::after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                                       std::function<void(bool taken)> done) {
    auto impl = connection();
    if (!impl) return done(false);
    // Exactly once, even when the job outlives the wait for it.
    auto shared = std::make_shared<std::function<void(bool)>>(
        [done = std::move(done), called = std::make_shared<std::atomic<bool>>(false)](bool taken) {
            if (!called->exchange(true)) done(taken);
        });
    auto queued = (*impl)->run<void>([since, limit, shared](Impl& self) -> Result<void> {
        self.waiters.push_back({since, std::chrono::steady_clock::now() + limit, [shared](bool t) { (*shared)(t); }});
        self.settle_waiters(false);
        return voxlet_core::ok();
    });
    if (!queued) (*shared)(false);
}

Result<bool> DataControlClipboard::hand_over() {
    return Error("Wayland 剪贴板控制协议没有剪贴板管理器可以接手,退出后剪贴板内容随之消失");
}

}  // namespace dictova::platform::wlroots
