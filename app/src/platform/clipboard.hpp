#pragma once
// The desktop's clipboard, as plain text.

#include "voxlet_core/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dictova::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; an error when it holds no text (nothing, an image, files) or cannot be read.
    virtual voxlet_core::Result<std::string> read_text() = 0;
    // Replaces whatever the clipboard holds with `text`.
    virtual voxlet_core::Result<void> write_text(std::string_view text) = 0;
    // Calls `done(true)` once another client has asked for the data (not merely the list of
    // types) of what this process last wrote, at or after `since` (at once if that has already
    // happened); `done(false)` once `limit` has passed, or at once when it cannot tell. `done`
    // runs on a thread of the clipboard's own, exactly once, and must return quickly.
    virtual void after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                             std::function<void(bool taken)> done) = 0;
};

}  // namespace dictova::platform
