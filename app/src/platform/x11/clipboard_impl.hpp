#pragma once
// The clipboard connection's inside: one thread owns the X connection and runs callers' jobs,
// serves other clients while our content is a selection (CLIPBOARD, PRIMARY), and reads another
// owner's.

#include "platform/x11/clipboard.hpp"
#include "platform/x11/connection.hpp"
#include "platform/posix/wake_fd.hpp"

#include "voxlet_core/error.hpp"

#include <X11/Xatom.h>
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
// Forms above this size go out in INCR chunks of this size.
inline constexpr std::size_t kChunk = 64 * 1024;
// How long the owner of PRIMARY may take to list its forms before a paste goes on without it.
inline constexpr auto kPrimaryLimit = std::chrono::milliseconds(500);
// How long an exit waits for the clipboard manager to fetch our content: it does so over the
// local X connection, a matter of milliseconds for text and well under a second for a large
// image, and a quit should not hang on a manager that never answers.
inline constexpr auto kHandOverLimit = std::chrono::seconds(3);

struct Atoms {
    Atom clipboard, primary, targets, timestamp, utf8, text, mime_utf8, incr, multiple, delete_, save_targets,
        insert_selection, insert_property, clipboard_manager, atom_pair, read_prop, stamp_prop, save_prop;
    explicit Atoms(Display* d)
        : clipboard(intern(d, "CLIPBOARD")),
          primary(XA_PRIMARY),
          targets(intern(d, "TARGETS")),
          timestamp(intern(d, "TIMESTAMP")),
          utf8(intern(d, "UTF8_STRING")),
          text(intern(d, "TEXT")),
          mime_utf8(intern(d, "text/plain;charset=utf-8")),
          incr(intern(d, "INCR")),
          multiple(intern(d, "MULTIPLE")),
          delete_(intern(d, "DELETE")),
          save_targets(intern(d, "SAVE_TARGETS")),
          insert_selection(intern(d, "INSERT_SELECTION")),
          insert_property(intern(d, "INSERT_PROPERTY")),
          clipboard_manager(intern(d, "CLIPBOARD_MANAGER")),
          atom_pair(intern(d, "ATOM_PAIR")),
          read_prop(intern(d, "DICTOVA_CLIPBOARD")),
          stamp_prop(intern(d, "DICTOVA_TIMESTAMP")),
          save_prop(intern(d, "DICTOVA_SAVE_TARGETS")) {}
};

// ISO 8859-1 form of a UTF-8 text, when every character fits.
std::optional<std::string> to_latin1(const std::string& utf8);
std::string latin1_to_utf8(const std::string& latin1);

// The selections this process can own.
enum Sel { kClipboard, kPrimary, kSelections };

struct X11Clipboard::Impl {
    // One form of our content; the data is shared with transfers still under way.
    struct Item {
        Atom target;
        Atom type;
        int format;
        std::shared_ptr<const std::string> data;
    };
    struct Owned {
        std::shared_ptr<const std::vector<Item>> items;
        Time since;
    };
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        int format;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point last_step;
    };
    struct Deferred {
        Clock::time_point earliest;
        Clock::time_point deadline;
        std::function<void(Display*)> job;
    };
    // A caller waiting for another client to take our content.
    struct Waiter {
        Clock::time_point since;
        Clock::time_point deadline;
        std::function<void(bool taken)> done;
    };
    struct Property {
        Atom type = None;
        int format = 0;
        std::string data;
    };
    // One conversion of another owner's selection.
    struct Fetch {
        enum Outcome { Data, Refused, Failed } outcome;
        Property prop;
        std::string why;
    };

    std::unique_ptr<Connection> conn;
    Display* dpy;
    Atoms atoms;
    SnapshotLimits limits;
    // Owns our selections.
    Window win;
    // Receives what other owners send; replaced when a transfer is given up, so that the rest of
    // it cannot land in a later read.
    Window reader;
    posix::WakeFd wake;
    std::atomic<bool> running{true};

    std::mutex mu;
    std::deque<std::packaged_task<void()>> jobs;
    bool stopping = false;

    // Owned by the clipboard thread.
    std::optional<Owned> owned[kSelections];
    std::vector<Transfer> transfers;
    std::vector<Deferred> deferred;
    std::vector<Waiter> waiters;
    // When another client last asked for our content's data (not TARGETS or TIMESTAMP); reset by
    // every write.
    std::optional<Clock::time_point> taken_at;
    std::thread thread;

    Impl(std::unique_ptr<Connection> c, SnapshotLimits l)
        : conn(std::move(c)),
          dpy(conn->display()),
          atoms(dpy),
          limits(l),
          win(make_window(dpy)),
          reader(make_window(dpy)) {}

    static Window make_window(Display* dpy) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attrs);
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

    // Answers the waiters whose time has come: those the latest take satisfies, or all of them
    // (taken = false) once `now` is past their deadline or the connection ends.
    void fire_waiters(Clock::time_point now, bool all = false) {
        std::vector<Waiter> due;
        for (auto it = waiters.begin(); it != waiters.end();) {
            const bool taken = taken_at && *taken_at >= it->since;
            if (taken || all || it->deadline <= now) {
                it->done(taken);
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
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

    Atom selection_atom(Sel s) const { return s == kClipboard ? atoms.clipboard : atoms.primary; }
    std::optional<Sel> sel_of(Atom selection) const {
        if (selection == atoms.clipboard) return kClipboard;
        if (selection == atoms.primary) return kPrimary;
        return std::nullopt;
    }

    // Serving other clients.
    void dispatch(const XEvent& ev);
    void serve(const XSelectionRequestEvent& req);
    bool answer(const Owned& ours, Window requestor, Atom prop, Atom target);
    // MULTIPLE: the requestor's property lists (target, property) pairs; each is answered in its
    // property, and a refused one's property is set to None in the list.
    bool answer_each(const Owned& ours, Window requestor, Atom prop);
    void send(Window requestor, Atom prop, const Item& item);
    void next_chunk(Window requestor, Atom prop);
    // A server timestamp, from a no-op change to our own window (ICCCM: never claim at CurrentTime).
    Time server_time();
    // The freedesktop clipboard-manager convention: SAVE_TARGETS to the CLIPBOARD_MANAGER owner.
    voxlet_core::Result<bool> hand_over();
    // Makes `items` the content of each selection in `which`.
    voxlet_core::Result<void> own(std::vector<Item> items, std::initializer_list<Sel> which);
    std::vector<Item> text_items(std::string utf8);
    // Between our items and the platform's form.
    std::vector<Item> items_of(const ClipboardContent& content);
    ClipboardContent content_of(const std::vector<Item>& items);

    // Reading another owner's content.
    voxlet_core::Result<std::string> read(Sel s, const SnapshotBudget& budget);
    ClipboardSnapshot snapshot();
    std::optional<ClipboardContent> snapshot_of(Sel s, std::string& why, SnapshotBudget& budget);
    // Converts `selection` to `target`, giving up at `deadline` (each step also after
    // kReplyLimit) or once the data passes `limit` bytes.
    Fetch fetch(Atom selection, Atom target, Clock::time_point deadline, std::size_t limit);
    void renew_reader();
    // Not content: lists, stamps and requests for side effects.
    bool is_data(Atom target) const;
    // The UTF-8 text among `items` (ISO 8859-1 converted).
    std::optional<std::string> text_of(const std::vector<Item>& items) const;
    // Reads and deletes our read property; deleting is what asks an INCR sender for more.
    Property take_property();
};

}  // namespace dictova::platform::x11
