#pragma once
// Text injection: the text goes onto the clipboard (and PRIMARY), Ctrl+V pastes it into the
// focused application, and once that application has taken the text, but no sooner than 900 ms,
// the user's previous clipboard comes back. Pastes in quick succession form
// one chain whose last paste restores the text from before the chain's first.

#include "platform/clipboard.hpp"
#include "platform/key_synth.hpp"
#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
struct NothingToRestore {};  // a chain is open, but the selections held nothing to save when it began
using SavedClipboard = std::variant<NoChain, NothingToRestore, platform::ClipboardSnapshot>;

inline constexpr std::chrono::milliseconds kRestoreDelay{900};
// A target that has not asked for the pasted text by then gets the old clipboard back anyway: it
// may never ask (no text field has focus), and the user's clipboard must not stay away for long.
// Long enough for a busy application or a remote-desktop client on a slow link; the same hold as
// the spare key binding's.
inline constexpr std::chrono::milliseconds kRestoreLimit{5000};

// Puts a dictation's text into the focused application.
class Paster {
public:
    virtual ~Paster() = default;
    // Returns once the keys are posted; delayed work (the clipboard restore) runs on `runtime`.
    virtual voxlet_core::Result<void> paste(std::string_view text, const boost::asio::any_io_executor& runtime) = 0;
};

// Paste through the clipboard and a synthesised paste key, with the restore chain. One per
// process; it must outlive every restore it schedules.
class Injector final : public Paster {
public:
    Injector(platform::Clipboard& clipboard, platform::KeySynthFactory& keys) : clipboard_(clipboard), keys_(keys) {}

    voxlet_core::Result<void> paste(std::string_view text, const boost::asio::any_io_executor& runtime) override;

    void restore_clipboard(const platform::ClipboardSnapshot& saved);

    // The tray's "copy last result": the last result back onto the clipboard, no keys sent.
    void copy_last_result(const LastResult& last);

    // Closes the open chain, if any.
    void finish_chain();

    // On an orderly exit (quit, update restart): the open chain's restore happens now, as none
    // will run later, and the clipboard goes to the desktop's clipboard manager so that it
    // outlives the process. Blocks for a few seconds at most.
    void hand_over_on_exit();
    // The chain's state (tests).
    SavedClipboard saved_clipboard();

private:
    SavedClipboard take_snapshot();
    boost::asio::awaitable<void> restore_later(std::optional<platform::ClipboardSnapshot> saved,
                                               std::uint64_t generation,
                                               std::chrono::steady_clock::time_point not_before, bool taken);

    platform::Clipboard& clipboard_;
    platform::KeySynthFactory& keys_;

    std::atomic<std::uint64_t> generation_{0};
    std::mutex chain_mu_;  // guards saved_; always taken before last_mu_
    SavedClipboard saved_;
    std::mutex last_mu_;
    std::string last_injected_;  // empty: none
};

// One more key-up for each modifier of the paste chord (Ctrl, Ctrl+Shift or Shift); a failure is logged.
void best_effort_release_modifier(platform::KeySynth& synth, const std::vector<platform::Key>& modifiers);

// Terminal emulators, where Ctrl+V is a control character.
bool is_terminal(const platform::AppIdentity& app);
// The terminals of the xterm family: no clipboard paste key by default, Shift+Insert pastes PRIMARY.
bool pastes_primary(const platform::AppIdentity& app);

}  // namespace dictova::inject
