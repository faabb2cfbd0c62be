#pragma once
// The Wayland clipboard through the data-control protocol of wlroots compositors and KDE: read,
// set and restore (every offered type) without keyboard focus. A thread of its own keeps the connection, serves the
// text while the selection is ours and tracks what the selection offers.

#include "platform/clipboard.hpp"
#include "platform/snapshot_budget.hpp"

#include <memory>
#include <mutex>

namespace dictova::platform::wlroots {

class DataControlClipboard final : public Clipboard {
public:
    explicit DataControlClipboard(SnapshotLimits limits = {}) : limits_(limits) {}

    voxlet_core::Result<std::string> read_text() override;
    voxlet_core::Result<void> write_text(std::string_view text) override;
    // CLIPBOARD only: this protocol version has no PRIMARY.
    voxlet_core::Result<void> write_paste(std::string_view text) override;
    // Every type the clipboard's owner offers, within the snapshot's budget, the text first.
    ClipboardSnapshot snapshot() override;
    voxlet_core::Result<void> restore(const ClipboardSnapshot& snapshot) override;
    void after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                     std::function<void(bool taken)> done) override;
    // No clipboard manager takes content over under this protocol.
    voxlet_core::Result<bool> hand_over() override;

    struct Impl;

private:
    // The live connection, opened on first use and again once it is lost.
    voxlet_core::Result<std::shared_ptr<Impl>> connection();

    const SnapshotLimits limits_;
    std::mutex mutex_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dictova::platform::wlroots
