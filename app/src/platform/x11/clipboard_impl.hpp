#pragma once
// The clipboard connection's inside: one thread owns the X connection and runs callers' jobs,
// serves other clients while our text is the selection, and reads another owner's text.

#include "platform/x11/clipboard.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/wake_fd.hpp"

#include "voxlet_core/error.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dictova::platform::x11 {

using Clock = std::chrono::steady_clock;

// How long another client may take to answer one step of a read.
inline constexpr auto kReplyLimit = std::chrono::seconds(2);
// How long a caller waits for the clipboard thread before giving up on it.
inline constexpr auto kJobLimit = std::chrono::seconds(10);
// A transfer in chunks that the requestor stopped fetching is dropped after this.
inline constexpr auto kTransferIdle = std::chrono::seconds(10);
// Texts above this size go out in INCR chunks of this size.
inline constexpr std::size_t kChunk = 64 * 1024;

struct Atoms {
    Atom clipboard, targets, timestamp, utf8, text, mime_utf8, incr, multiple, read_prop, stamp_prop;
    explicit Atoms(Display* d)
        : clipboard(intern(d, "CLIPBOARD")),
          targets(intern(d, "TARGETS")),
          timestamp(intern(d, "TIMESTAMP")),
          utf8(intern(d, "UTF8_STRING")),
          text(intern(d, "TEXT")),
          mime_utf8(intern(d, "text/plain;charset=utf-8")),
          incr(intern(d, "INCR")),
          multiple(intern(d, "MULTIPLE")),
          read_prop(intern(d, "DICTOVA_CLIPBOARD")),
          stamp_prop(intern(d, "DICTOVA_TIMESTAMP")) {}
};

// ISO 8859-1 form of a UTF-8 text, when every character fits.
std::optional<std::string> to_latin1(const std::string& utf8);
std::string latin1_to_utf8(const std::string& latin1);

struct X11Clipboard::Impl {
    struct Owned {
        std::shared_ptr<const std::string> text;
        // Converted once per write, not per request; null when not representable.
        std::shared_ptr<const std::string> latin1;
        Time since;
    };
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point last_step;
    };
    struct Deferred {
        Clock::time_point earliest;
        Clock::time_point deadline;
        std::function<void(Display*)> job;
    };
    struct Property {
        Atom type = None;
        std::string data;
    };

    std::unique_ptr<Connection> conn;
    Display* dpy;
    Atoms atoms;
    Window win;
    WakeFd wake;
    std::atomic<bool> running{true};

    std::mutex mu;
    std::deque<std::packaged_task<void()>> jobs;
    bool stopping = false;

    // Owned by the clipboard thread.
    std::optional<Owned> owned;
    std::vector<Transfer> transfers;
    std::vector<Deferred> deferred;
    std::thread thread;

    explicit Impl(std::unique_ptr<Connection> c)
        : conn(std::move(c)), dpy(conn->display()), atoms(dpy), win(make_window(dpy)) {}

    static Window make_window(Display* dpy) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attrs);
    }

    // Running jobs on the clipboard thread.
    template <typename T>
    voxlet_core::Result<T> call(std::function<voxlet_core::Result<T>()> fn) {
        if (!running.load()) return voxlet_core::Error("与 X 服务器的剪贴板连接已断开");
        // The caller's answer; a job dropped unrun (the connection ended) breaks the promise.
        auto reply = std::make_shared<std::promise<voxlet_core::Result<T>>>();
        auto done = reply->get_future();
        std::packaged_task<void()> task([fn = std::move(fn), reply = std::move(reply)] { reply->set_value(fn()); });
        {
            std::lock_guard lk(mu);
            if (stopping) return voxlet_core::Error("剪贴板连接正在关闭");
            jobs.push_back(std::move(task));
        }
        wake.poke();
        if (done.wait_for(kJobLimit) != std::future_status::ready) return voxlet_core::Error("剪贴板线程无响应");
        try {
            return done.get();
        } catch (const std::future_error&) {
            return voxlet_core::Error("与 X 服务器的剪贴板连接已断开");
        }
    }

    template <typename Pred>
    void fire_deferred(Pred pred) {
        std::vector<Deferred> due;
        for (auto it = deferred.begin(); it != deferred.end();) {
            if (pred(*it)) {
                due.push_back(std::move(*it));
                it = deferred.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& d : due) d.job(dpy);
    }

    // Waits inside a job for an event matching `pred`, serving everything else meanwhile.
    template <typename Pred>
    std::optional<XEvent> wait_event(Pred pred, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (!conn->broken() && XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (pred(ev)) return ev;
                dispatch(ev);
            }
            if (conn->broken()) return std::nullopt;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{conn->fd(), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
    }

    void loop();
    void run_jobs();
    int next_timeout_ms() const;
    void fire_due();
    void drain_events();

    // Serving other clients.
    void dispatch(const XEvent& ev);
    void serve(const XSelectionRequestEvent& req);
    bool answer(Window requestor, Atom prop, Atom target);
    void send(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data);
    void next_chunk(Window requestor, Atom prop);
    // A server timestamp, from a no-op change to our own window (ICCCM: never claim at CurrentTime).
    Time server_time();
    voxlet_core::Result<void> write(std::string text);

    // Reading another owner's text.
    voxlet_core::Result<std::string> read();
    voxlet_core::Result<std::string> read_incremental();
    // Reads and deletes our read property; deleting is what asks an INCR sender for more.
    Property take_property();
};

}  // namespace dictova::platform::x11
