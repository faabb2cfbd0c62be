/*
 * Saves a recording to a take file on a detached thread while the recognition gets the same
 * blocks, then keeps or removes the file. `tee_pcm` feeds both channels, and the writer drains its
 * own until the sender is gone. The outcome and the written size meet in `Shared` under its mutex,
 * in either order.
 */
#include "session/internal.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/thread.hpp"

#include <mutex>
#include <system_error>
#include <thread>

namespace dictova::session {

namespace asio = boost::asio;
namespace log = voxlet_core::log;

// The loop knows how a take ends, its writer when the file is complete; whichever comes second
// removes or keeps the file.
struct LiveTake::Shared {
    std::optional<takes::TakeStore> store;  // a copy: the writer may outlive the loop's
    std::string id;
    std::mutex mu;
    std::optional<TakeOutcome> outcome;
    std::string cause;
    std::optional<std::uint64_t> written;

    // Call with `mu` held. Each half is set once, so the part below the guard runs once per take.
    void finish_if_known() {
        if (!outcome || !written) return;
        // A failed take with nothing written has nothing to retry and is removed like the other
        // outcomes.
        if (*outcome == TakeOutcome::Failed && *written > 0) {
            if (auto marked = store->mark_failed(id, cause); !marked) {
                log::err("[takes] 保存录音 {} 的失败原因失败:{:#}", id, marked.error());
            } else {
                log::out("[takes] 录音 {} 已保留,可在统计页重试({})", id, cause);
            }
            store->enforce_cap();
            return;
        }
        if (auto removed = store->remove(id); !removed) log::err("[takes] 删除录音 {} 失败:{:#}", id, removed.error());
    }
};

std::optional<LiveTake> LiveTake::start(const takes::TakeStore& store, audio::PcmReceiver blocks) {
    auto file = store.begin();
    if (!file) {
        log::err("[takes] 无法创建录音文件(本次听写照常进行,但不留录音):{:#}", file.error());
        return std::nullopt;
    }
    auto shared = std::make_shared<Shared>();
    shared->store.emplace(store);
    shared->id = file->id();
    try {
        std::thread([shared, file = std::move(*file), blocks = std::move(blocks)]() mutable {
            voxlet_core::set_current_thread_name("take-writer");
            bool failing = false;
            while (auto block = blocks.recv()) {
                // Keeps draining after a failed write, or the unbounded channel would pile up
                // blocks until the recording ends.
                if (failing) continue;
                if (auto appended = file.append(*block); !appended) {
                    log::err("[takes] 写入录音 {} 失败,之后的音频不再保存:{:#}", shared->id, appended.error());
                    failing = true;
                }
            }
            auto closed = file.close();
            if (!closed) log::err("[takes] 关闭录音 {} 失败:{:#}", shared->id, closed.error());
            std::lock_guard lk(shared->mu);
            // A failed close counts as zero, so the file is removed even if the dictation failed.
            shared->written = closed ? *closed : 0;
            shared->finish_if_known();
        }).detach();
    } catch (const std::system_error& e) {
        log::err("[takes] 无法启动录音写入线程:{}", e.what());
        (void)store.remove(shared->id);
        // Without a take the caller sets up no tee, and the recognition reads the capture's
        // channel directly.
        return std::nullopt;
    }
    LiveTake take;
    take.shared_ = std::move(shared);
    return take;
}

const std::string& LiveTake::id() const { return shared_->id; }

void LiveTake::settle(TakeOutcome outcome, std::string cause) const {
    std::lock_guard lk(shared_->mu);
    // The first outcome wins: Cancelled followed by Failed stays Cancelled.
    if (shared_->outcome) return;
    shared_->outcome = outcome;
    shared_->cause = std::move(cause);
    shared_->finish_if_known();
}

asio::awaitable<void> tee_pcm(audio::PcmReceiver input, audio::PcmSender to_recognition, audio::PcmSender to_take,
                              voxlet_core::OneshotSender<voxlet_core::Unit> over) {
    while (auto block = co_await input.async_recv()) {
        // Neither side is ever waited for: the take's channel is unbounded.
        to_take.try_send(*block);
        // Moved only here, after the take has had its copy.
        to_recognition.try_send(std::move(*block));
    }
    // The input has closed, so the recording is over; a recognition that failed earlier waits for
    // this before it reports.
    over.send(voxlet_core::Unit{});
}

}  // namespace dictova::session
