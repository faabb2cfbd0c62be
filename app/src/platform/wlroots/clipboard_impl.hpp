#pragma once
// The data-control clipboard's connection, shared by its two halves: the connection's thread,
// which serves what the selection holds while it is ours (clipboard_connection.cpp), and the
// reading, writing and snapshots the interface asks for (clipboard.cpp).

#include "platform/posix/wake_fd.hpp"
#include "platform/wl/connection.hpp"
#include "platform/wlroots/clipboard.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wl_display;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace dictova::platform::wlroots {

// Text types in order of preference; the first is what GTK and Qt offer and ask for.
constexpr std::array<std::string_view, 5> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                                        "STRING"};
// How long a caller waits for the connection's thread to run its job.
constexpr auto kJobLimit = std::chrono::seconds(5);

// One answer to a reader, written from the connection's loop as the pipe takes it.
struct Outgoing {
    int fd = -1;
    std::shared_ptr<const ClipboardContent> items;
    std::size_t index = 0;
    std::size_t done = 0;
    std::chrono::steady_clock::time_point deadline;
};

struct DataControlClipboard::Impl {
    std::unique_ptr<wl::Connection> connection;  // first: goes after what is bound through it
    wl_display* display = nullptr;               // the connection's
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

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Connects, takes the current selection and starts the connection's thread.
    static voxlet_core::Result<std::shared_ptr<Impl>> open();

    // Runs `job` on the connection's thread and returns its result. A job whose caller gave up
    // waiting is dropped unrun: it holds nothing of the caller's (it gets the connection as its
    // argument and captures by value), and what it would make (a pipe, a source) nobody would take.
    template <class T>
    voxlet_core::Result<T> run(std::function<voxlet_core::Result<T>(Impl&)> job) {
        auto result = std::make_shared<std::optional<voxlet_core::Result<T>>>();
        auto left = std::make_shared<std::atomic<bool>>(false);
        std::packaged_task<void()> task([this, job = std::move(job), result, left] {
            if (!left->load()) result->emplace(job(*this));
        });
        auto done = task.get_future();
        {
            std::lock_guard lk(mu);
            if (!alive.load()) return voxlet_core::Error("Wayland 连接已断开");
            jobs.push_back(std::move(task));
        }
        wake.poke();
        if (done.wait_for(kJobLimit) != std::future_status::ready) {
            left->store(true);
            return voxlet_core::Error("Wayland 剪贴板线程没有回应");
        }
        try {
            done.get();
        } catch (const std::future_error&) {
            return voxlet_core::Error("Wayland 连接已断开");
        }
        if (!*result) return voxlet_core::Error("Wayland 剪贴板线程没有回应");
        return std::move(**result);
    }

    // The connection's thread, until the connection ends or `stopping` is set.
    void loop();

    // On the connection's thread: a pipe that the selection's owner writes `type` into.
    voxlet_core::Result<int> receive(const std::string& type);
    // The same for the selection's text, in the most preferred type it offers.
    voxlet_core::Result<int> receive_text();
    // Makes `items` the selection, served from this thread.
    voxlet_core::Result<void> set_items(std::shared_ptr<const ClipboardContent> items);
    // Answers each waiter whose data was asked for, or whose time is up (all of them at the end).
    void settle_waiters(bool ending);

private:
    // A reader asked for one of our types: answered from the loop, never blocking it.
    void answer(int fd, std::shared_ptr<const ClipboardContent> items, std::size_t index);
    // Writes what each reader's pipe takes now; drops the finished, the gone and the late.
    void serve_readers();
    int next_timeout_ms() const;
};

}  // namespace dictova::platform::wlroots
