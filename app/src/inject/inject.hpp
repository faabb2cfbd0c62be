#pragma once
// Text injection: the text goes onto the clipboard, Ctrl+V pastes it into the focused application,
// and 900 ms later the user's previous clipboard text comes back. Pastes in quick succession form
// one chain whose last paste restores the text from before the chain's first.

#include "platform/clipboard.hpp"
#include "platform/key_synth.hpp"
#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dictova::inject {

// The last delivered dictation, for the tray's copy item; every copy of the handle shares it.
class LastResult {
public:
    LastResult();
    void set(std::string text);
    std::string get() const;

private:
    struct Shared {
        mutable std::mutex mu;
        std::string text;
    };
    std::shared_ptr<Shared> shared_;
};

struct NoChain {};           // no chain is open
struct NothingToRestore {};  // a chain is open, but the clipboard held no usable text when it began
using SavedClipboard = std::variant<NoChain, NothingToRestore, std::string>;

struct RestoreChain {
    std::atomic<std::uint64_t> generation{0};
    std::mutex mu;  // guards saved_clipboard; always taken before LAST_INJECTED's
    SavedClipboard saved_clipboard;

    // Closes the chain.
    void finish();
};

struct LastInjected {
    std::mutex mu;
    std::string text;  // empty: none
};

extern RestoreChain RESTORE_CHAIN;
extern LastInjected LAST_INJECTED;

inline constexpr std::chrono::milliseconds kRestoreDelay{900};

// The desktop facilities injection works through.
struct Platform {
    std::function<voxlet_core::Result<std::shared_ptr<platform::Clipboard>>()> open_clipboard;
    std::function<voxlet_core::Result<std::unique_ptr<platform::KeySynth>>()> new_key_synth;
    std::string key_synth_name;
};
const Platform& desktop();

// Pastes `text` into the focused application and returns once the keys are posted. The restore
// runs later as a detached task on `runtime`.
voxlet_core::Result<void> paste_text(std::string_view text, const boost::asio::any_io_executor& runtime,
                                     const Platform& platform = desktop());

void restore_clipboard(std::string text, const Platform& platform = desktop());

// One more key-up for each modifier of the paste chord (Ctrl, or Ctrl+Shift); a failure is logged.
void best_effort_release_modifier(platform::KeySynth& synth, const std::vector<platform::Key>& modifiers);

// The tray's "copy last result": the last result back onto the clipboard, no keys sent.
void copy_last_result(const LastResult& last, const Platform& platform = desktop());

// Terminal emulators paste with Ctrl+Shift+V: Ctrl+V there is a control character.
bool is_terminal(const platform::WindowClass& window);

}  // namespace dictova::inject
