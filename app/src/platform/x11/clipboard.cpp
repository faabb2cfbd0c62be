/*
 * Serves and reads the X11 selections from a background thread, and offers a process-wide
 * clipboard on top. X11Clipboard's methods wrap their work in closures given to impl_->call, while
 * loop() takes turns at X events, queued jobs and deadlines, then sleeps in poll. The jobs queue
 * and the stopping flag are guarded by mu, which is not held while jobs run. SharedClipboard gets
 * its connection from shared_clipboard() on each call, so a lost one is replaced at the next use.
 */
#include "platform/x11/clipboard_impl.hpp"

#include "voxlet_core/thread.hpp"

#include <algorithm>
#include <climits>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;

void X11Clipboard::Impl::loop() {
    voxlet_core::set_current_thread_name("x11-clipboard");
    for (;;) {
        drain_events();
        if (conn->broken()) break;
        run_jobs();
        {
            std::lock_guard lk(mu);
            if (stopping) break;
        }
        fire_due();
        // Xlib buffers requests, so they are flushed before the sleep. Jobs may also have pulled
        // events into Xlib's own queue, where poll on the socket can't see them; XPending finds
        // those and the loop goes round again.
        XFlush(dpy);
        if (XPending(dpy) > 0) continue;
        pollfd fds[2] = {{conn->fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        poll(fds, 2, next_timeout_ms());
        wake.drain();
    }
    // From here alive() is false, so shared_clipboard() opens a new connection. Deferred jobs
    // still get their run, whatever their deadlines.
    running = false;
    for (auto& d : deferred) d.job(dpy);
    deferred.clear();
    fire_waiters(Clock::now(), true);
    std::lock_guard lk(mu);
    jobs.clear();  // their callers see a broken promise
}

void X11Clipboard::Impl::run_jobs() {
    std::deque<std::packaged_task<void()>> now;
    {
        std::lock_guard lk(mu);
        // Swapped out under the lock and run without it, so other threads can queue more
        // meanwhile; those wait for the next round.
        now.swap(jobs);
    }
    for (auto& j : now) j();
}

int X11Clipboard::Impl::next_timeout_ms() const {
    std::optional<Clock::time_point> next;
    for (const auto& d : deferred) next = next ? std::min(*next, d.deadline) : d.deadline;
    for (const auto& w : waiters) next = next ? std::min(*next, w.deadline) : w.deadline;
    for (const auto& t : transfers) {
        const auto expiry = t.last_step + kTransferIdle;
        next = next ? std::min(*next, expiry) : expiry;
    }
    if (!next) return -1;
    // Rounded up: with 0.4 ms left, a timeout of 0 would make loop() spin until the deadline,
    // while 1 sleeps past it. A deadline already gone gives 0; none at all gave -1 above, which
    // poll takes as no limit.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

void X11Clipboard::Impl::fire_due() {
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.last_step > kTransferIdle; });
    fire_deferred([&](const Deferred& d) { return d.deadline <= now; });
    fire_waiters(now);
}

void X11Clipboard::Impl::drain_events() {
    while (!conn->broken() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        dispatch(ev);
    }
}

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display, SnapshotLimits limits) {
    auto conn = Connection::open(display);
    if (!conn) return std::move(conn).error();
    auto impl = std::make_unique<Impl>(std::move(*conn), limits);
    if (auto r = impl->conn->check("创建剪贴板窗口"); !r) return std::move(r).error();
    // The pointer stays good when impl is moved into the X11Clipboard below, as the Impl itself
    // doesn't move; the destructor joins the thread before freeing it.
    auto* raw = impl.get();
    try {
        raw->thread = std::thread([raw] { raw->loop(); });
    } catch (const std::system_error& e) {
        return Error::format("启动剪贴板线程失败:{}", e.what());
    }
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    // The thread may be in poll with no timeout, so the flag alone wouldn't end it. The join must
    // come before impl_ goes, and the last reference must not be dropped on the clipboard thread,
    // which can't join itself.
    impl_->wake.poke();
    impl_->thread.join();
}

bool X11Clipboard::alive() const { return impl_->running.load(); }

Result<std::string> X11Clipboard::read_text() {
    auto* impl = impl_.get();
    return impl->call<std::string>([impl] { return impl->read(kClipboard, SnapshotBudget(impl->limits)); });
}

Result<void> X11Clipboard::write_text(std::string_view text) {
    auto* impl = impl_.get();
    // The text is copied because the closure may outlive the caller's view.
    return impl->call<void>([impl, copy = std::string(text)]() mutable {
        return impl->own(impl->text_items(std::move(copy)), {kClipboard});
    });
}

Result<void> X11Clipboard::write_paste(std::string_view text) {
    auto* impl = impl_.get();
    return impl->call<void>([impl, copy = std::string(text)]() mutable {
        return impl->own(impl->text_items(std::move(copy)), {kClipboard, kPrimary});
    });
}

ClipboardSnapshot X11Clipboard::snapshot() {
    auto* impl = impl_.get();
    auto r = impl->call<ClipboardSnapshot>([impl]() -> Result<ClipboardSnapshot> { return impl->snapshot(); });
    if (r) return std::move(*r);
    ClipboardSnapshot none;
    none.clipboard_missing = r.error().chain();
    return none;
}

Result<void> X11Clipboard::restore(const ClipboardSnapshot& snapshot) {
    auto* impl = impl_.get();
    // A copy: the job may outlive a caller that gave up waiting.
    return impl->call<void>([impl, saved = snapshot]() -> Result<void> {
        // A selection the snapshot lacks is left as it is. If CLIPBOARD can't be taken, PRIMARY
        // isn't tried.
        if (saved.clipboard) {
            if (auto r = impl->own(impl->items_of(*saved.clipboard), {kClipboard}); !r) return r;
        }
        if (saved.primary) return impl->own(impl->items_of(*saved.primary), {kPrimary});
        return voxlet_core::ok();
    });
}

bool X11Clipboard::after_next_request(std::chrono::milliseconds settle, std::chrono::milliseconds limit,
                                      std::function<void(Display*)> job) {
    auto* impl = impl_.get();
    auto r = impl->call<void>([impl, settle, limit, job = std::move(job)]() mutable -> Result<void> {
        // Read inside the closure, so a wait before it runs doesn't eat into settle or limit. With
        // 50 ms and 500 ms the entry holds now+50 and now+500; fire_due() runs it once the second
        // has passed, if it is still queued.
        const auto now = Clock::now();
        impl->deferred.push_back({now + settle, now + limit, std::move(job)});
        return voxlet_core::ok();
    });
    return r.has_value();
}

void X11Clipboard::after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                               std::function<void(bool taken)> done) {
    // A job that outlives its caller's patience may still run: answer only once either way.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto answer = [once, done = std::move(done)](bool taken) {
        if (!once->exchange(true)) done(taken);
    };
    auto* impl = impl_.get();
    auto r = impl->call<void>([impl, since, limit, answer]() -> Result<void> {
        impl->waiters.push_back({since, Clock::now() + limit, answer});
        impl->fire_waiters(Clock::now());
        return voxlet_core::ok();
    });
    // If the job runs later after all, its answer is swallowed by once.
    if (!r) answer(false);
}

Result<bool> X11Clipboard::hand_over() {
    auto* impl = impl_.get();
    return impl->call<bool>([impl] { return impl->hand_over(); });
}

Result<std::shared_ptr<X11Clipboard>> shared_clipboard() {
    static std::mutex mu;
    // Never destroyed: the clipboard must keep being served until the process ends.
    static auto* current = new std::shared_ptr<X11Clipboard>();
    // Held through open(), so two threads finding the connection lost don't open one each. A
    // failed open leaves current alone and the next call tries again; holders of a replaced
    // clipboard keep it alive through their own pointer.
    std::lock_guard lk(mu);
    if (*current && (*current)->alive()) return *current;
    auto fresh = X11Clipboard::open("");
    if (!fresh) return std::move(fresh).error();
    *current = *fresh;
    return *current;
}

Result<std::string> SharedClipboard::read_text() {
    auto c = shared_clipboard();
    if (!c) return std::move(c).error().context("打开剪贴板失败");
    return (*c)->read_text();
}

Result<void> SharedClipboard::write_text(std::string_view text) {
    auto c = shared_clipboard();
    if (!c) return std::move(c).error().context("打开剪贴板失败");
    return (*c)->write_text(text);
}

Result<void> SharedClipboard::write_paste(std::string_view text) {
    auto c = shared_clipboard();
    if (!c) return std::move(c).error().context("打开剪贴板失败");
    return (*c)->write_paste(text);
}

ClipboardSnapshot SharedClipboard::snapshot() {
    auto c = shared_clipboard();
    if (!c) {
        ClipboardSnapshot none;
        // A snapshot has no error to return, so the reason travels in clipboard_missing.
        none.clipboard_missing = std::move(c).error().context("打开剪贴板失败").chain();
        return none;
    }
    return (*c)->snapshot();
}

Result<void> SharedClipboard::restore(const ClipboardSnapshot& snapshot) {
    auto c = shared_clipboard();
    if (!c) return std::move(c).error().context("打开剪贴板失败");
    return (*c)->restore(snapshot);
}

Result<bool> SharedClipboard::hand_over() {
    auto c = shared_clipboard();
    if (!c) return std::move(c).error().context("打开剪贴板失败");
    return (*c)->hand_over();
}

void SharedClipboard::after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                                  std::function<void(bool taken)> done) {
    auto c = shared_clipboard();
    // Without a connection the callback is still answered, here on the caller's own thread.
    if (!c) return done(false);
    (*c)->after_taken(since, limit, std::move(done));
}

}  // namespace dictova::platform::x11
