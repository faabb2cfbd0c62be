#pragma once
// The Wayland clipboard through the data-control protocol of wlroots compositors and KDE: read,
// set and restore without keyboard focus. A thread of its own keeps the connection, serves the
// text while the selection is ours and tracks what the selection offers.

#include "platform/clipboard.hpp"

#include <memory>
#include <mutex>

namespace dictova::platform::wayland {

class DataControlClipboard final : public Clipboard {
public:
    voxlet_core::Result<std::string> read_text() override;
    voxlet_core::Result<void> write_text(std::string_view text) override;

    struct Impl;

private:
    // The live connection, opened on first use and again once it is lost.
    voxlet_core::Result<std::shared_ptr<Impl>> connection();

    std::mutex mutex_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dictova::platform::wayland
