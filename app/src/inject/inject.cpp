#include "inject/inject.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <vector>

namespace dictova::inject {

using platform::Key;
using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

LastResult::LastResult() : shared_(std::make_shared<Shared>()) {}

void LastResult::set(std::string text) {
    std::lock_guard lk(shared_->mu);
    shared_->text = std::move(text);
}

std::string LastResult::get() const {
    std::lock_guard lk(shared_->mu);
    return shared_->text;
}

void Injector::finish_chain() {
    std::lock_guard lk(chain_mu_);
    saved_ = NoChain{};
}

SavedClipboard Injector::saved_clipboard() {
    std::lock_guard lk(chain_mu_);
    return saved_;
}

namespace {

struct Chord {
    std::vector<Key> modifiers;
    Key key;
    const char* key_name;
};

// Ctrl+V; Ctrl+Shift+V where the focused window is a terminal; Shift+Insert (PRIMARY) in the
// xterm family.
Chord paste_chord(platform::KeySynth& synth) {
    auto app = synth.focused_app();
    if (app && pastes_primary(*app)) {
        log::out("[inject] 前台窗口是终端({}),改用 Shift+Insert 粘贴(PRIMARY 选区)", app->shown());
        return {{Key::Shift}, Key::Insert, "Insert"};
    }
    if (app && is_terminal(*app)) {
        log::out("[inject] 前台窗口是终端({}),改用 Ctrl+Shift+V 粘贴", app->shown());
        return {{Key::Control, Key::Shift}, Key::V, "V"};
    }
    return {{Key::Control}, Key::V, "V"};
}

// Releases the chord's modifiers once each; returns the first failure.
Result<void> release_chord(platform::KeySynth& synth, const std::vector<Key>& chord) {
    std::optional<Error> first;
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {  // NOLINT(modernize-loop-convert): no views::reverse in clang 14
        if (auto r = synth.release(*it); !r && !first) first = std::move(r).error();
    }
    if (first) return std::move(*first);
    return voxlet_core::ok();
}

Result<void> send_paste_keys(platform::KeySynth& synth, std::string_view facility) {
    const Chord chord = paste_chord(synth);
    for (Key k : chord.modifiers) {
        if (auto r = synth.press(k); !r) {
            return std::move(r).error().context(fmt::format("[inject] 模拟修饰键按下失败({})", facility));
        }
    }
    if (auto click = synth.click(chord.key); !click) {
        best_effort_release_modifier(synth, chord.modifiers);
        return std::move(click).error().context(fmt::format("[inject] 模拟 {} 点击失败", chord.key_name));
    }
    if (auto r = release_chord(synth, chord.modifiers); !r) {
        best_effort_release_modifier(synth, chord.modifiers);
        return std::move(r).error().context("[inject] 模拟修饰键释放失败");
    }
    return voxlet_core::ok();
}

}  // namespace

SavedClipboard Injector::take_snapshot() {
    auto saved = clipboard_.snapshot();
    if (!saved.clipboard) {
        log::out("[inject] 旧剪贴板读不出文本内容({}),视为不可恢复,跳过", saved.clipboard_missing);
    } else {
        std::lock_guard lk(last_mu_);
        if (!last_injected_.empty() && saved.clipboard_text() == std::string_view(last_injected_)) {
            log::out("[inject] 剪贴板内容等于上次注入的文本(自家输出残留),不当作原始值恢复");
            saved.clipboard.reset();
        }
    }
    if (!saved.clipboard && !saved.primary) return NothingToRestore{};
    return saved;
}

boost::asio::awaitable<void> Injector::restore_later(std::optional<platform::ClipboardSnapshot> saved,
                                                     std::uint64_t generation,
                                                     std::chrono::steady_clock::time_point not_before, bool taken) {
    if (const auto left = not_before - std::chrono::steady_clock::now(); left > std::chrono::steady_clock::duration::zero()) {
        co_await voxlet_core::sleep_for(left);
    }
    // Check, restore and close under the lock paste advances the generation under, so a restore
    // never lands between a newer paste's snapshot and its write.
    std::lock_guard lk(chain_mu_);
    if (generation_.load() != generation) {
        log::out("[inject] 恢复已被更新的注入取代(代次 {} 已过期),放弃本次恢复,交给最后一次注入负责", generation);
        co_return;
    }
    if (!taken) log::out("[inject] 前台应用 {} 秒内没有来取粘贴的文本,照常恢复", kRestoreLimit.count() / 1000);
    if (saved) restore_clipboard(*saved);
    if (!saved || !saved->clipboard) log::out("[inject] 原始剪贴板非文本内容(或读取失败),无需恢复");
    saved_ = NoChain{};
}

Result<void> Injector::paste(std::string_view text, const boost::asio::any_io_executor& runtime) {
    std::uint64_t generation = 0;
    std::optional<platform::ClipboardSnapshot> restore_copy;
    std::chrono::steady_clock::time_point asked_after;
    {
        std::lock_guard lk(chain_mu_);
        generation = ++generation_;
        // Only a chain's first paste takes a snapshot; later ones keep the first one's.
        if (std::holds_alternative<NoChain>(saved_)) saved_ = take_snapshot();
        if (auto* saved = std::get_if<platform::ClipboardSnapshot>(&saved_)) restore_copy = *saved;
    }

    if (auto r = clipboard_.write_paste(text); !r) return std::move(r).error().context("[inject] 写入剪贴板失败");

    {
        auto synth = keys_.open();
        if (!synth) {
            return std::move(synth).error().context(fmt::format("[inject] 创建 {} 失败(键盘模拟初始化)", keys_.name()));
        }
        // Only the target can ask after this: it has not seen the keys yet. (A clipboard manager
        // asks as soon as the text is written.)
        asked_after = std::chrono::steady_clock::now();
        // The simulator is released at the end of this block on every path, and with it any key
        // it still holds down.
        if (auto r = send_paste_keys(**synth, keys_.name()); !r) return r;
    }

    {
        std::lock_guard lk(last_mu_);
        last_injected_ = std::string(text);
    }
    // The restore waits for the target to take the text: restoring first would paste the old
    // clipboard (perhaps a password) into a slow target.
    const auto not_before = std::chrono::steady_clock::now() + kRestoreDelay;
    clipboard_.after_taken(asked_after, kRestoreLimit,
                           [this, runtime, saved = std::move(restore_copy), generation, not_before](bool taken) {
                               voxlet_core::spawn(runtime, restore_later(saved, generation, not_before, taken));
                           });
    return voxlet_core::ok();
}

void Injector::restore_clipboard(const platform::ClipboardSnapshot& saved) {
    if (auto r = clipboard_.restore(saved); !r) {
        log::err("[inject] 恢复旧剪贴板失败:{:#}", r.error());
    } else if (saved.clipboard) {
        log::out("[inject] 旧剪贴板已恢复");
    }
}

void Injector::hand_over_on_exit() {
    {
        std::lock_guard lk(chain_mu_);
        ++generation_;  // a restore still pending gives way to this one
        if (auto* saved = std::get_if<platform::ClipboardSnapshot>(&saved_)) restore_clipboard(*saved);
        saved_ = NoChain{};
    }
    auto handed = clipboard_.hand_over();
    if (!handed) {
        log::out("[inject] 剪贴板内容未能交给剪贴板管理器({:#}),将随 Dictova 退出而消失", handed.error());
    } else if (*handed) {
        log::out("[inject] 剪贴板内容已交给剪贴板管理器");
    }
}

void best_effort_release_modifier(platform::KeySynth& synth, const std::vector<Key>& modifiers) {
    if (auto r = release_chord(synth, modifiers); !r) log::err("[inject] best-effort 释放修饰键失败:{:#}", r.error());
}

void Injector::copy_last_result(const LastResult& last) {
    const std::string text = last.get();
    if (text.empty()) {
        log::out("[inject] 托盘「复制上次结果」:暂无上次结果,忽略");
        return;
    }
    if (auto written = clipboard_.write_text(text); written) {
        log::out("[inject] 托盘「复制上次结果」:已写入剪贴板");
    } else {
        log::err("[inject] 托盘「复制上次结果」写剪贴板失败:{:#}", written.error());
    }
}

namespace {

// Whether any of the application's names is one of `names`, compared case-blind.
bool known_as(const platform::AppIdentity& app, std::span<const std::string_view> names) {
    return std::any_of(app.names.begin(), app.names.end(), [&](const std::string& own) {
        std::string lower(own);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return std::find(names.begin(), names.end(), lower) != names.end();
    });
}

// By X11's WM_CLASS.
constexpr std::array<std::string_view, 5> kPrimaryTerminals = {"xterm", "uxterm", "urxvt", "rxvt-unicode", "rxvt"};

}  // namespace

bool pastes_primary(const platform::AppIdentity& app) { return known_as(app, kPrimaryTerminals); }

bool is_terminal(const platform::AppIdentity& app) {
    if (pastes_primary(app)) return true;
    // Terminal emulators whose paste key is Ctrl+Shift+V, by WM_CLASS or Wayland application id
    // (compared case-blind).
    static constexpr std::array<std::string_view, 35> kTerminals = {
        "gnome-terminal",
        "gnome-terminal-server",
        "kgx",
        "org.gnome.console",
        "ptyxis",
        "org.gnome.ptyxis",
        "konsole",
        "xfce4-terminal",
        "mate-terminal",
        "lxterminal",
        "qterminal",
        "terminator",
        "tilix",
        "com.gexperts.tilix",
        "alacritty",
        "kitty",
        "org.wezfurlong.wezterm",
        "wezterm",
        "st",
        "st-256color",
        "terminology",
        "sakura",
        "guake",
        "tilda",
        "deepin-terminal",
        "io.elementary.terminal",
        "cool-retro-term",
        "hyper",
        "termite",
        "tabby",
        "com.raggesilver.blackbox",
        "org.gnome.terminal",
        "org.kde.konsole",
        "foot",
        "footclient",
    };
    return known_as(app, kTerminals);
}

}  // namespace dictova::inject
