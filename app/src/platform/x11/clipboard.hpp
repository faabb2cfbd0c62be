#pragma once
// The X11 CLIPBOARD and PRIMARY selections. Writing makes this process the owner: a thread of its
// own keeps answering other clients' requests (TARGETS, each form of the content, large ones in
// INCR chunks) for as long as the selection stays ours. Reading asks the current owner.

#include "platform/clipboard.hpp"
#include "platform/snapshot_budget.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dictova::platform::x11 {

// The snapshot's budget is shared with the other families' clipboards.
using platform::SnapshotLimits;

class X11Clipboard final : public Clipboard {
public:
    // `display` empty: $DISPLAY.
    static voxlet_core::Result<std::shared_ptr<X11Clipboard>> open(const std::string& display,
                                                                   SnapshotLimits limits = {});
    // Stops serving; the selection is given up with the connection.
    ~X11Clipboard() override;

    voxlet_core::Result<std::string> read_text() override;
    voxlet_core::Result<void> write_text(std::string_view text) override;
    voxlet_core::Result<void> write_paste(std::string_view text) override;
    ClipboardSnapshot snapshot() override;
    voxlet_core::Result<void> restore(const ClipboardSnapshot& snapshot) override;
    void after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                     std::function<void(bool taken)> done) override;
    voxlet_core::Result<bool> hand_over() override;

    // False once the connection to the server is lost.
    bool alive() const;

    // Runs `job` on this connection once another client has asked for the clipboard's content at
    // least `settle` from now (so it has handled the key stroke that made it ask; clipboard managers
    // ask at once on their own), or after `limit` at the latest. False when it cannot be scheduled
    // (the connection is gone).
    bool after_next_request(std::chrono::milliseconds settle, std::chrono::milliseconds limit,
                            std::function<void(Display*)> job);

    struct Impl;

private:
    explicit X11Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process's clipboard connection: opened on first use, and again once the old one is lost.
voxlet_core::Result<std::shared_ptr<X11Clipboard>> shared_clipboard();

// The desktop's clipboard as the rest of the program uses it: the process's shared connection.
class SharedClipboard final : public Clipboard {
public:
    voxlet_core::Result<std::string> read_text() override;
    voxlet_core::Result<void> write_text(std::string_view text) override;
    voxlet_core::Result<void> write_paste(std::string_view text) override;
    ClipboardSnapshot snapshot() override;
    voxlet_core::Result<void> restore(const ClipboardSnapshot& snapshot) override;
    void after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                     std::function<void(bool taken)> done) override;
    voxlet_core::Result<bool> hand_over() override;
};

}  // namespace dictova::platform::x11
