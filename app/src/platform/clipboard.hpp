#pragma once
// The desktop's clipboard: CLIPBOARD, and PRIMARY (the selection that terminals of the xterm family
// paste), as text or as everything their owner offered.

#include "voxlet_core/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform {

// One form of a selection's content as its owner offered it: the form asked for by the desktop's
// name for it (a MIME type, an X target), the type and unit (8, 16 or 32 bits; 32-bit units are
// held as C longs) the data came as, and the data.
struct ClipboardItem {
    std::string target;
    std::string type;
    int format = 8;
    std::string data;

    bool operator==(const ClipboardItem&) const = default;
};
using ClipboardContent = std::vector<ClipboardItem>;

// What CLIPBOARD and PRIMARY held at one moment, to be put back later. Opaque to the logic.
struct ClipboardSnapshot {
    // Absent: the selection held nothing that could be saved (no owner, no answer); a restore
    // leaves it as it is then.
    std::optional<ClipboardContent> clipboard;
    std::optional<ClipboardContent> primary;
    // Which of the clipboard's items is its plain UTF-8 text, where the adapter found one.
    std::optional<std::size_t> clipboard_text_item;
    // Why the clipboard's content is absent.
    std::string clipboard_missing;

    // The clipboard's content as UTF-8 text, when it offered that.
    std::optional<std::string_view> clipboard_text() const {
        if (!clipboard || !clipboard_text_item || *clipboard_text_item >= clipboard->size()) return std::nullopt;
        return (*clipboard)[*clipboard_text_item].data;
    }
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; an error when it holds no text (nothing, an image, files) or cannot be read.
    virtual voxlet_core::Result<std::string> read_text() = 0;
    // Replaces whatever the clipboard holds with `text`.
    virtual voxlet_core::Result<void> write_text(std::string_view text) = 0;
    // Puts `text` on CLIPBOARD and PRIMARY, so that any application's paste keys paste it.
    virtual voxlet_core::Result<void> write_paste(std::string_view text) = 0;
    // What both selections hold now.
    virtual ClipboardSnapshot snapshot() = 0;
    // Puts back each selection the snapshot holds.
    virtual voxlet_core::Result<void> restore(const ClipboardSnapshot& snapshot) = 0;
    // Calls `done(true)` once another client has asked for the data (not merely the list of
    // types) of what this process last wrote, at or after `since` (at once if that has already
    // happened); `done(false)` once `limit` has passed, or at once when it cannot tell. `done`
    // runs on a thread of the clipboard's own, exactly once, and must return quickly.
    virtual void after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                             std::function<void(bool taken)> done) = 0;
    // On an orderly exit: gives what this process holds on the clipboard to the desktop's
    // clipboard manager, which keeps offering it once the process is gone; returns once the
    // manager has taken it, or after a few seconds. False when this process holds nothing there;
    // an error when no manager runs or it does not take the content.
    virtual voxlet_core::Result<bool> hand_over() = 0;
};

}  // namespace dictova::platform
