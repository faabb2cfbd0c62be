/*
 * Owns and reads the X11 CLIPBOARD selection on one thread, with a connection and a window of its
 * own. Callers on other threads put jobs into a locked queue, wake that thread and wait for the
 * result. Its loop serves other programs' requests, runs the jobs and sleeps until the server, a
 * caller or a deadline needs it; a job that waits for another program keeps serving requests
 * meanwhile. Written text stays in this process and is sent when asked for, so it can be pasted
 * only while the thread runs. One shared instance serves the process and is replaced once its
 * connection has broken.
 */
#include "platform/linux/x11_clipboard.hpp"

#include "platform/linux/wake_fd.hpp"
#include "platform/linux/x11_connection.hpp"
#include "voxlet_core/thread.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;
using Clock = std::chrono::steady_clock;

namespace {

// How long another client may take to answer one step of a read.
constexpr auto kReplyLimit = std::chrono::seconds(2);
// How long a caller waits for the clipboard thread before giving up on it.
constexpr auto kJobLimit = std::chrono::seconds(10);
// A transfer in chunks that the requestor stopped fetching is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);
// Texts above this size go out in INCR chunks of this size.
constexpr std::size_t kChunk = 64 * 1024;

// Atoms are numbers the server assigns to names, so they are fetched once per connection. The last
// two name properties on our own window: one receives text being read, the other serves to obtain
// a timestamp.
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
std::optional<std::string> to_latin1(const std::string& utf8) {
    // Only C2 and C3 lead the two-byte characters below U+0100. For é, bytes C3 A9, the low two
    // bits of C3 give C0 and the low six of A9 give 29, together E9. The euro sign starts with E2
    // and so ends in no result.
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The way back cannot fail, since each byte is one character. E9 gives C0 | 03 = C3 and 80 | 29 =
// A9, so a byte from 80 up becomes two.
std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// Callers touch only `running`, the wake descriptor and what `mu` guards; the rest is used by the
// clipboard thread once it has started and needs no lock. Members are built in the order declared:
// the display comes from the connection, the atoms and the window from the display.
struct X11Clipboard::Impl {
    // The text being served, present from a successful write until another program takes the
    // selection.
    struct Owned {
        std::shared_ptr<const std::string> text;
        // Converted once per write, not per request; null when not representable.
        std::shared_ptr<const std::string> latin1;
        // Server time of the claim. Requests dated earlier are refused, and TIMESTAMP reports it.
        Time since;
    };
    // One INCR send under way, identified by requestor and property together. It shares the text,
    // so a later write or the loss of the selection does not disturb it.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point last_step;
    };
    // A job from after_next_request. A request served from `earliest` on triggers it; if none
    // comes, `deadline` does.
    struct Deferred {
        Clock::time_point earliest;
        Clock::time_point deadline;
        std::function<void(Display*)> job;
    };
    // A type of None means that the property did not exist.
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
    // Guarded by `mu`, as is `stopping`.
    std::deque<std::packaged_task<void()>> jobs;
    bool stopping = false;

    // Owned by the clipboard thread.
    std::optional<Owned> owned;
    std::vector<Transfer> transfers;
    std::vector<Deferred> deferred;
    std::thread thread;

    explicit Impl(std::unique_ptr<Connection> c)
        : conn(std::move(c)), dpy(conn->display()), atoms(dpy), win(make_window(dpy)) {}

    // Property changes on this window are what server_time and read_incremental wait for.
    // InputOnly is enough, since the window is never mapped or drawn.
    static Window make_window(Display* dpy) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attrs);
    }

    // --- running jobs on the clipboard thread -------------------------------------------------

    template <typename T>
    Result<T> call(std::function<Result<T>()> fn) {
        // Runs `fn` on the clipboard thread and waits for it. Must not be called from that thread,
        // which would then wait for itself until the limit.
        if (!running.load()) return Error("与 X 服务器的剪贴板连接已断开");
        // Shared with the task, because a caller that gives up leaves the task behind, and it may
        // still store its result later.
        auto result = std::make_shared<std::optional<Result<T>>>();
        std::packaged_task<void()> task([fn = std::move(fn), result] { result->emplace(fn()); });
        auto done = task.get_future();
        {
            std::lock_guard lk(mu);
            if (stopping) return Error("剪贴板连接正在关闭");
            jobs.push_back(std::move(task));
        }
        // The thread may be asleep in poll, which does not see the queue.
        wake.poke();
        if (done.wait_for(kJobLimit) != std::future_status::ready) return Error("剪贴板线程无响应");
        try {
            // An exception thrown by the job itself comes out here and goes on to the caller. A
            // future_error means the loop ended and dropped the task without running it.
            done.get();
        } catch (const std::future_error&) {
            return Error("与 X 服务器的剪贴板连接已断开");
        }
        return std::move(**result);
    }

    void loop() {
        voxlet_core::set_current_thread_name("x11-clipboard");
        for (;;) {
            // Events come before jobs, so a read learns first whether another program has taken
            // the selection.
            drain_events();
            if (conn->broken()) break;
            run_jobs();
            {
                std::lock_guard lk(mu);
                if (stopping) break;
            }
            fire_due();
            XFlush(dpy);
            // Xlib may already hold events in its own queue, where a poll on the socket cannot see
            // them; sleeping now would leave them waiting.
            if (XPending(dpy) > 0) continue;
            pollfd fds[2] = {{conn->fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
            poll(fds, 2, next_timeout_ms());
            wake.drain();
        }
        // From here on new callers are turned away. Deferred jobs still run, so one that was
        // registered is not lost when the connection breaks or the clipboard closes.
        running = false;
        for (auto& d : deferred) d.job(dpy);
        deferred.clear();
        std::lock_guard lk(mu);
        jobs.clear();  // their callers see a broken promise
    }

    void run_jobs() {
        std::deque<std::packaged_task<void()>> now;
        {
            std::lock_guard lk(mu);
            // The queue is emptied under the lock but the jobs run outside it: one may wait
            // seconds for another program, and callers must still be able to add theirs. What they
            // add runs in the next round.
            now.swap(jobs);
        }
        for (auto& j : now) j();
    }

    int next_timeout_ms() const {
        std::optional<Clock::time_point> next;
        // The deadline counts here and not `earliest`, which triggers nothing without a request.
        for (const auto& d : deferred) next = next ? std::min(*next, d.deadline) : d.deadline;
        for (const auto& t : transfers) {
            const auto expiry = t.last_step + kTransferIdle;
            next = next ? std::min(*next, expiry) : expiry;
        }
        // With nothing pending, -1 lets poll sleep until a descriptor is ready.
        if (!next) return -1;
        // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the moment came.
        // A moment already past is clamped to 0, and poll returns at once.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }

    void fire_due() {
        const auto now = Clock::now();
        // Dropping an entry releases its share of the text; if the requestor does come back,
        // next_chunk finds no entry and sends nothing.
        std::erase_if(transfers, [&](const Transfer& t) { return now - t.last_step > kTransferIdle; });
        fire_deferred([&](const Deferred& d) { return d.deadline <= now; });
    }

    template <typename Pred>
    void fire_deferred(Pred pred) {
        // Due entries leave the list before a job runs, so each fires once and the list is not
        // being walked while a caller's code runs.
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

    void drain_events() {
        while (!conn->broken() && XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            dispatch(ev);
        }
    }

    // Waits inside a job for an event matching `pred`, serving everything else meanwhile.
    template <typename Pred>
    std::optional<XEvent> wait_event(Pred pred, Clock::duration limit) {
        // The limit covers the whole wait, however many other events arrive in between. Queued
        // jobs, deferred deadlines and a stop request are looked at only by the loop, so they wait
        // until the current job ends.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (!conn->broken() && XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                // A matching event goes to the waiting job alone and is not dispatched.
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

    // --- serving other clients ----------------------------------------------------------------

    void dispatch(const XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest: serve(ev.xselectionrequest); break;
            case SelectionClear:
                // From now on read has to ask the new owner instead of returning our text.
                if (ev.xselectionclear.selection == atoms.clipboard) owned.reset();
                break;
            case PropertyNotify:
                // Only a deletion moves a transfer on. Our own writes to the requestor's property
                // are reported as well and must not.
                if (ev.xproperty.state == PropertyDelete) next_chunk(ev.xproperty.window, ev.xproperty.atom);
                break;
            default: break;
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = dpy;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        // None tells the requestor it was refused, and it stays unless answer has supplied the
        // property.
        reply.xselection.property = None;
        // Clients from before ICCCM name no property: the target is used instead.
        const Atom prop = req.property == None ? req.target : req.property;
        // A request dated before our claim was meant for the previous owner. With a claim at 5000,
        // one dated 4990 is refused, while 5000 is served, and so is CurrentTime, which carries no
        // date.
        const bool ours = req.selection == atoms.clipboard && owned &&
                          (req.time == CurrentTime || req.time >= owned->since);
        if (ours && answer(req.requestor, prop, req.target)) reply.xselection.property = prop;
        // Sent after the property is written, because the requestor may read it as soon as the
        // notice arrives.
        XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
        const auto now = Clock::now();
        // A refused request or a mere TARGETS query counts here too, provided the job's settle
        // time has passed.
        fire_deferred([&](const Deferred& d) { return d.earliest <= now; });
    }

    // Puts the requested form into the requestor's property, or returns false for a target it does
    // not offer. Needs `owned` to be set, which serve checks first.
    bool answer(Window requestor, Atom prop, Atom target) {
        if (target == atoms.targets) {
            std::vector<Atom> offered = {atoms.targets, atoms.timestamp, atoms.utf8, atoms.mime_utf8, atoms.text};
            // STRING means Latin-1, so it is listed only when the whole text fits.
            if (owned->latin1) offered.push_back(XA_STRING);
            // Xlib takes format 32 data as an array of longs, even where a long has 64 bits. Atom
            // has that size, and the timestamp below is made a long for the same reason.
            XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
            return true;
        }
        if (target == atoms.timestamp) {
            const long t = static_cast<long>(owned->since);
            XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            return true;
        }
        if (target == atoms.utf8 || target == atoms.mime_utf8 || target == atoms.text) {
            // TEXT leaves the encoding to the owner, so the reply names UTF8_STRING as the type
            // actually sent.
            send(requestor, prop, target == atoms.text ? atoms.utf8 : target, owned->text);
            return true;
        }
        if (target == XA_STRING && owned->latin1) {
            send(requestor, prop, XA_STRING, owned->latin1);
            return true;
        }
        return false;
    }

    void send(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
        // A text of exactly 65536 bytes still goes out whole. One of 150000 goes as 65536, 65536
        // and 18928 bytes and then an empty chunk.
        if (data->size() <= kChunk) {
            XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
            return;
        }
        // Large text: announce INCR; each time the requestor deletes the property, the next chunk.
        XSelectInput(dpy, requestor, PropertyChangeMask);
        // Property changes are selected before this announcement; otherwise a quick requestor's
        // deletion could go unseen and the transfer would stall.
        const long size = static_cast<long>(data->size());
        XChangeProperty(dpy, requestor, prop, atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A repeated request for the same property starts over. A leftover entry would be found
        // first by next_chunk and send the old text.
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
        transfers.push_back({requestor, prop, type, std::move(data), 0, Clock::now()});
    }

    void next_chunk(Window requestor, Atom prop) {
        auto it = std::find_if(transfers.begin(), transfers.end(),
                               [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
        // Deletions that belong to no transfer end here, among them those on our own window.
        if (it == transfers.end()) return;
        // Once all bytes are out this is 0, so one more deletion brings the empty write, even when
        // the length is an exact multiple of the chunk size.
        const std::size_t n = std::min(kChunk, it->data->size() - it->offset);
        XChangeProperty(dpy, requestor, prop, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
        it->offset += n;
        // Each fetch restarts the idle limit, so a slow but steady requestor is not cut off.
        it->last_step = Clock::now();
        if (n == 0) {
            // The empty chunk ends the transfer.
            transfers.erase(it);
            // Events are selected per window and not per transfer, so they are given up only with
            // the last transfer to that window.
            const bool more = std::any_of(transfers.begin(), transfers.end(),
                                          [&](const Transfer& t) { return t.requestor == requestor; });
            if (!more) XSelectInput(dpy, requestor, NoEventMask);
        }
        XFlush(dpy);
    }

    // --- jobs ----------------------------------------------------------------------------------

    // A server timestamp, from a no-op change to our own window (ICCCM: never claim at CurrentTime).
    Time server_time() {
        // Appending nothing leaves the value as it is but still raises PropertyNotify, which
        // carries the server's time.
        XChangeProperty(dpy, win, atoms.stamp_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy);
        auto ev = wait_event(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == atoms.stamp_prop;
            },
            kReplyLimit);
        return ev ? ev->xproperty.time : CurrentTime;
    }

    Result<void> write(std::string text) {
        const Time t = server_time();
        XSetSelectionOwner(dpy, atoms.clipboard, win, t);
        // XSetSelectionOwner does not report a refusal, and the server ignores a claim older than
        // the current owner's, so the outcome has to be asked for.
        if (XGetSelectionOwner(dpy, atoms.clipboard) != win) return Error("未能取得 CLIPBOARD 选区的所有权");
        std::shared_ptr<const std::string> latin1;
        if (auto l = to_latin1(text)) latin1 = std::make_shared<const std::string>(std::move(*l));
        // No request is answered between the claim and this line, because the same thread serves
        // them; those that arrive meanwhile wait in the event queue.
        owned = Owned{std::make_shared<const std::string>(std::move(text)), std::move(latin1), t};
        return voxlet_core::ok();
    }

    Result<std::string> read() {
        if (owned) return *owned->text;
        if (XGetSelectionOwner(dpy, atoms.clipboard) == None) return Error("剪贴板为空(CLIPBOARD 选区没有所有者)");
        // UTF-8 comes first because it can carry the whole text; Latin-1 is for owners that refuse
        // it.
        for (const Atom target : {atoms.utf8, XA_STRING}) {
            // A leftover from an earlier read that ran out of time must not be taken for this
            // answer.
            XDeleteProperty(dpy, win, atoms.read_prop);
            XConvertSelection(dpy, atoms.clipboard, target, atoms.read_prop, win, CurrentTime);
            XFlush(dpy);
            auto ev = wait_event(
                [&](const XEvent& e) {
                    // The target is compared too, so a late answer to an earlier request for the
                    // other form is not mistaken for this one.
                    return e.type == SelectionNotify && e.xselection.requestor == win &&
                           e.xselection.selection == atoms.clipboard && e.xselection.target == target;
                },
                kReplyLimit);
            if (!ev) return Error("剪贴板所有者没有应答");
            if (ev->xselection.property == None) continue;  // refused this target
            auto prop = take_property();
            if (prop.type == atoms.incr) {
                auto whole = read_incremental();
                if (!whole) return std::move(whole).error();
                prop.data = std::move(*whole);
            } else if (prop.type == None) {
                return Error("剪贴板所有者没有写入内容");
            }
            // Text that came in chunks passes here as well and gets the same conversion.
            return target == XA_STRING ? latin1_to_utf8(prop.data) : std::move(prop.data);
        }
        return Error("剪贴板中没有文本");
    }

    Result<std::string> read_incremental() {
        std::string whole;
        for (;;) {
            // The limit applies to each chunk, so a large text may take longer in total. Only new
            // values count, since our own deletions of the property are reported too.
            auto ev = wait_event(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == win &&
                           e.xproperty.atom == atoms.read_prop && e.xproperty.state == PropertyNewValue;
                },
                kReplyLimit);
            if (!ev) return Error("剪贴板分段传输中断");
            auto chunk = take_property();
            // An empty property is the sender's end mark.
            if (chunk.data.empty()) return whole;
            whole += chunk.data;
        }
    }

    // Reads and deletes our read property; deleting is what asks an INCR sender for more.
    Property take_property() {
        Property out;
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // Offset and length count in units of 32 bits, so one call brings at most 4 MiB.
            // Delete is False because the property must last until its final part has been read.
            if (XGetWindowProperty(dpy, win, atoms.read_prop, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) != Success) {
                break;
            }
            out.type = type;
            if (data) {
                // Format 32 items come back as longs.
                const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
                out.data.append(reinterpret_cast<const char*>(data), items * unit);
                XFree(data);
            }
            // A missing property comes back with format 0, and `type` stays None.
            if (after == 0 || format == 0) break;
            // Converts items to those units: 4194304 items of format 8 make 1048576, which is
            // where the next part begins.
            offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
        }
        XDeleteProperty(dpy, win, atoms.read_prop);
        XFlush(dpy);
        return out;
    }
};

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display) {
    auto conn = Connection::open(display);
    if (!conn) return std::move(conn).error();
    auto impl = std::make_unique<Impl>(std::move(*conn));
    // Checked before the thread starts, because from then on the connection belongs to that
    // thread.
    if (auto r = impl->conn->check("创建剪贴板窗口"); !r) return std::move(r).error();
    // The address stays valid when the unique_ptr moves into the X11Clipboard below, so the thread
    // can keep using it.
    auto* raw = impl.get();
    try {
        raw->thread = std::thread([raw] { raw->loop(); });
    } catch (const std::system_error& e) {
        return Error::format("启动剪贴板线程失败:{}", e.what());
    }
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Setting the flag under the lock keeps further jobs out of the queue. The join waits for a job in
// progress and has to come before Impl goes, since the thread uses its members to the end.
X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.poke();
    impl_->thread.join();
}

// False once the loop has ended. It does not start again, so the object then has to be replaced.
bool X11Clipboard::alive() const { return impl_->running.load(); }

Result<std::string> X11Clipboard::read_text() {
    auto* impl = impl_.get();
    return impl->call<std::string>([impl] { return impl->read(); });
}

Result<void> X11Clipboard::write_text(std::string_view text) {
    auto* impl = impl_.get();
    // The text is copied because the job may still run after a caller that gave up has returned.
    return impl->call<void>([impl, copy = std::string(text)]() mutable { return impl->write(std::move(copy)); });
}

// Registers `job` to run once on the clipboard thread and returns without waiting for it. With a
// settle time of 50 ms and a limit of 500 ms, a request at 30 ms does not start it and one at 60
// ms does; with none it becomes due at 500 ms. True means it was registered.
bool X11Clipboard::after_next_request(std::chrono::milliseconds settle, std::chrono::milliseconds limit,
                                      std::function<void(Display*)> job) {
    auto* impl = impl_.get();
    auto r = impl->call<void>([impl, settle, limit, job = std::move(job)]() mutable -> Result<void> {
        const auto now = Clock::now();
        impl->deferred.push_back({now + settle, now + limit, std::move(job)});
        return voxlet_core::ok();
    });
    return r.has_value();
}

Result<std::shared_ptr<X11Clipboard>> shared_clipboard() {
    static std::mutex mu;
    // Never destroyed: the clipboard must keep being served until the process ends.
    static auto* current = new std::shared_ptr<X11Clipboard>();
    // Held while opening too, so that two callers cannot each start a clipboard.
    std::lock_guard lk(mu);
    // A broken instance is replaced here. Callers that still hold the old pointer keep a valid
    // object whose calls return errors.
    if (*current && (*current)->alive()) return *current;
    auto fresh = X11Clipboard::open("");
    if (!fresh) return std::move(fresh).error();
    *current = *fresh;
    return *current;
}

}  // namespace dictova::platform::x11

namespace dictova::platform {

voxlet_core::Result<std::shared_ptr<Clipboard>> open_clipboard() {
    auto c = x11::shared_clipboard();
    if (!c) return std::move(c).error();
    return std::shared_ptr<Clipboard>(std::move(*c));
}

}  // namespace dictova::platform
