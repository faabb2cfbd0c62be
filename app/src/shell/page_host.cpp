/*
 * Lets one program show its page windows from a child process, joined by a socket that carries
 * JSON lines in both directions. PageHostClient::open() starts the child when none is running and
 * sends it the label. In the child, run_page_host() opens the window through a GtkShell and sends
 * page invocations back under a number, which the app's reply repeats. LineChannel serves both
 * ends; its pending GIO callbacks share its State, and whatever they do after a handler has run
 * depends on the alive flag. The child offers to end with "released", and the app accepts by
 * dropping its Host.
 */
#include "shell/page_host.hpp"

#include "shell/gtk_shell.hpp"
#include "ui/app_manifest.hpp"
#include "voxlet_core/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace dictova::shell {

namespace log = voxlet_core::log;

// ---------------------------------------------------------------------------------------------
// The channel. Its GIO callbacks hold the state, so a channel destroyed inside one of its own
// callbacks leaves them something to look at.

struct LineChannel::State {
    LineChannel::OnMessage on_message;
    std::function<void()> on_closed;
    GSocketConnection* connection = nullptr;
    GDataInputStream* in = nullptr;
    GCancellable* cancel = g_cancellable_new();
    std::deque<std::string> outgoing;  // the front one is being written
    // Cleared by close() or by the channel's destructor. From then on neither handler is called,
    // and send() does nothing.
    bool alive = true;

    ~State() {
        g_object_unref(cancel);
        if (in) g_object_unref(in);
        if (connection) g_object_unref(connection);
    }

    // The exchange lets on_closed run once even when a read and a write both fail. on_closed may
    // destroy the channel, so the caller must hold its own reference to the State, as on_line()
    // and on_written() do.
    void close() {
        if (!std::exchange(alive, false)) return;
        g_cancellable_cancel(cancel);
        if (on_closed) on_closed();
    }
};

namespace {

using StateRef = std::shared_ptr<LineChannel::State>;

void read_next(const StateRef& state);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the heap-allocated reference that read_next() passed through the C callback, so
    // each return path frees it.
    const std::unique_ptr<StateRef> held(static_cast<StateRef*>(data));
    const StateRef state = *held;
    gsize length = 0;
    // The read is finished even for a dead channel, because it may still return a line that has to
    // be freed.
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (!state->alive) {
        g_free(line);
        return;
    }
    if (!line) {  // the end of the stream, or an error
        state->close();
        return;
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an object.
    // Such a line is skipped and reading goes on.
    auto message = nlohmann::json::parse(std::string_view(line, length), nullptr, false);
    g_free(line);
    if (message.is_object()) state->on_message(message);
    // Checked again because on_message may just have destroyed the channel. Asking for the next
    // line only here keeps one read pending at a time and handles messages in order.
    if (state->alive) read_next(state);
}

void read_next(const StateRef& state) {
    g_data_input_stream_read_line_async(state->in, G_PRIORITY_DEFAULT, state->cancel, on_line, new StateRef(state));
}

void write_front(const StateRef& state);

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<StateRef> held(static_cast<StateRef*>(data));
    const StateRef state = *held;
    const bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
    if (!state->alive) return;
    if (!ok) {
        state->close();
        return;
    }
    state->outgoing.pop_front();
    if (!state->outgoing.empty()) write_front(state);
}

void write_front(const StateRef& state) {
    // The write uses this string's bytes without a copy until on_written() pops it. Appending to a
    // deque leaves references to its elements valid, so send() may queue more meanwhile.
    const std::string& text = state->outgoing.front();
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(state->connection)), text.data(),
                                    text.size(), G_PRIORITY_DEFAULT, state->cancel, on_written, new StateRef(state));
}

}  // namespace

LineChannel::LineChannel(int fd, OnMessage on_message, std::function<void()> on_closed)
    : state_(std::make_shared<State>()) {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
        ::close(fd);
        state_->alive = false;
        return;
    }
    state_->connection = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    state_->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(state_->connection)));
    read_next(state_);
}

LineChannel::~LineChannel() {
    // Not close(): whoever destroys the channel knows it is gone.
    state_->alive = false;
    g_cancellable_cancel(state_->cancel);
    // Closed here rather than by the last unref, since cancelled callbacks may still hold the
    // State, and the connection with it, for a while.
    if (state_->connection) g_io_stream_close(G_IO_STREAM(state_->connection), nullptr, nullptr);
}

void LineChannel::send(const nlohmann::json& message) {
    if (!state_->alive) return;
    // Invalid UTF-8 is replaced instead of throwing. JSON escapes line breaks inside strings, so
    // the added one is the only one and marks the end of the message.
    state_->outgoing.push_back(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // A size of 1 means no write was under way. With more queued, on_written() starts the next one
    // when its turn comes.
    if (state_->outgoing.size() == 1) write_front(state_);
}

// ---------------------------------------------------------------------------------------------
// The app's side.

struct PageHostClient::Host {
    GSubprocess* process = nullptr;
    std::unique_ptr<LineChannel> channel;
    // Example: the host sends "released" while an "open" is on its way to it. The count is 1, so
    // the app ignores the release; "opened" then brings it to 0, and a later release is accepted.
    int opens_unanswered = 0;  // a host that let go while these were on their way keeps going

    ~Host() {
        channel.reset();  // the host ends at the end of its stream
        // Dropping the reference does not kill the process; it sees its stream end and leaves by
        // itself.
        if (process) g_object_unref(process);
    }
};

PageHostClient::PageHostClient(PageHostCommand command, const ui::Bridge& bridge, std::function<void()> on_released)
    : command_(std::move(command)), bridge_(bridge), on_released_(std::move(on_released)) {}

PageHostClient::~PageHostClient() = default;

// True means the request was queued for a host, not that the window is showing.
bool PageHostClient::open(std::string_view label) {
    if (!host_) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            log::err("[shell] 无法启动页面进程:{}", std::strerror(errno));
            return false;
        }
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        // The launcher owns this end and closes it when unreferenced. If the app kept a copy, it
        // would never see the end of the stream when the host dies.
        g_subprocess_launcher_take_fd(launcher, fds[1], kPageHostFd);  // closed here once started
        for (const auto& name : command_.unset_env) g_subprocess_launcher_unsetenv(launcher, name.c_str());
        std::vector<const char*> argv;
        for (const auto& a : command_.argv) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        g_object_unref(launcher);
        if (!process) {
            log::err("[shell] 无法启动页面进程:{}", error ? error->message : "未知错误");
            if (error) g_error_free(error);
            ::close(fds[0]);
            return false;
        }
        auto host = std::make_shared<Host>();
        host->process = process;
        // Weak because the host owns the channel and the channel owns these callbacks; a strong
        // reference would be a cycle that keeps the host running.
        const std::weak_ptr<Host> weak = host;
        host->channel = std::make_unique<LineChannel>(
            fds[0],
            [this, weak](const nlohmann::json& message) {
                const auto host = weak.lock();
                if (!host) return;
                if (message.contains("opened")) {
                    --host->opens_unanswered;
                } else if (message.contains("invoke")) {
                    const auto id = message.value("invoke", std::int64_t{0});
                    bridge_.invoke(message.value("label", ""), message.value("message", ""),
                                   [weak, id](const ui::BridgeReply& r) {
                                       // The bridge may answer after the host has ended; the reply
                                       // is then dropped.
                                       if (const auto host = weak.lock())
                                           host->channel->send(
                                               {{"reply", id}, {"ok", r.ok}, {"value", r.value}, {"error", r.error}});
                                   });
                } else if (message.contains("released") && host->opens_unanswered <= 0) {
                    ended(true);
                }
            },
            [this] { ended(false); });
        host_ = std::move(host);
    }
    ++host_->opens_unanswered;
    host_->channel->send({{"open", label}});
    return true;
}

void PageHostClient::emit(std::string_view event, const nlohmann::json& payload) {
    // Events are dropped while no host is running; they are not kept for the next one.
    if (host_) host_->channel->send({{"event", event}, {"payload", payload}});
}

void PageHostClient::ended(bool released) {
    if (!released) log::err("[shell] 页面进程意外结束");
    // Reset before the callback, so an open() made from it starts a new host.
    host_.reset();
    if (on_released_) on_released_();
}

// ---------------------------------------------------------------------------------------------
// The host's side.

std::chrono::milliseconds page_release_delay() {
    // "5" gives 5000 ms. Text that does not start with a number gives 0, while unset or empty
    // gives the minute below.
    if (const char* s = g_getenv("DICTOVA_PAGE_RELEASE_S"); s && *s)
        return std::chrono::seconds(std::strtoul(s, nullptr, 10));
    return std::chrono::seconds(60);
}

void run_page_host(int argc, char** argv) {
    ::prctl(PR_SET_NAME, "dictova-pages");
    if (!gtk_init_check(&argc, &argv)) std::_Exit(1);
    g_set_prgname(ui::kProductName.data());
    g_set_application_name("Dictova");

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Still null while the shell is built, since each needs the other. Windows are opened by the
    // channel's handler, which runs only once the main loop does.
    std::unique_ptr<LineChannel> app;
    std::map<std::int64_t, ui::Bridge::Respond> waiting;
    // The first id sent is 1, so a reply without an id, read as 0, matches nothing.
    std::int64_t next_id = 0;

    ShellOptions options;
    options.runtime_threads = 1;
    options.page_release_delay = page_release_delay();
    options.invoke = [&](std::string_view label, std::string_view message, ui::Bridge::Respond respond) {
        waiting.emplace(++next_id, std::move(respond));
        app->send({{"invoke", next_id}, {"label", label}, {"message", message}});
    };
    options.on_pages_released = [&] { app->send({{"released", true}}); };
    auto shell = std::make_unique<GtkShell>(std::move(options));

    app = std::make_unique<LineChannel>(
        kPageHostFd,
        [&](const nlohmann::json& message) {
            if (message.contains("open")) {
                const auto label = message.value("open", "");
                shell->open_window(label);
                // Sent whatever open_window() did, so the app's count of unanswered openings still
                // goes down.
                app->send({{"opened", label}});
            } else if (message.contains("event")) {
                (void)shell->emit(message.value("event", ""), message.value("payload", nlohmann::json()));
            } else if (message.contains("reply")) {
                const auto it = waiting.find(message.value("reply", std::int64_t{0}));
                if (it == waiting.end()) return;
                const auto respond = std::move(it->second);
                // Erased before the call, so a repeated reply finds nothing and respond may itself
                // lead to a new invocation.
                waiting.erase(it);
                respond(message.value("ok", false)
                            ? ui::BridgeReply::success(message.contains("value") ? message["value"] : nullptr)
                            : ui::BridgeReply::failure(message.value("error", "")));
            }
        },
        [loop] { g_main_loop_quit(loop); });
    g_main_loop_run(loop);
    // The app is gone or done with the pages: the windows and their web processes go with us.
    shell.reset();
    // Ends without running static destructors or exit handlers; app and waiting are not destroyed
    // either.
    std::_Exit(0);
}

}  // namespace dictova::shell
