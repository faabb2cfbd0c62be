#include "shell/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace dictova::shell {

namespace {

// One FIFO instead of one GLib source per job: sources of equal priority carry no ordering promise,
// and the HUD relies on "event, then show" arriving in that order.
struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;
};

Queue& queue() {
    static auto* q = new Queue;  // lives as long as the process; jobs may be queued during exit
    return *q;
}

gboolean drain(gpointer) {
    auto& q = queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lk(q.mu);
        batch.swap(q.jobs);
        q.scheduled = false;
    }
    for (auto& job : batch) job();
    return G_SOURCE_REMOVE;
}

}  // namespace

voxlet_core::Result<void> run_on_main(std::function<void()> job) {
    if (!job) return voxlet_core::Error("空任务");
    auto& q = queue();
    std::lock_guard lk(q.mu);
    q.jobs.push_back(std::move(job));
    if (!q.scheduled) {
        // Thread-safe: attaching a source wakes the main context.
        if (g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr) == 0) {
            q.jobs.pop_back();
            return voxlet_core::Error("无法向 GLib 主循环添加任务");
        }
        q.scheduled = true;
    }
    return {};
}

}  // namespace dictova::shell
