#include "inject/inject.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace dictova::inject {

using platform::Key;
using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

RestoreChain RESTORE_CHAIN;
LastInjected LAST_INJECTED;

LastResult::LastResult() : shared_(std::make_shared<Shared>()) {}

void LastResult::set(std::string text) {
    std::lock_guard lk(shared_->mu);
    shared_->text = std::move(text);
}

std::string LastResult::get() const {
    std::lock_guard lk(shared_->mu);
    return shared_->text;
}

void RestoreChain::finish() {
    std::lock_guard lk(mu);
    saved_clipboard = NoChain{};
}

const Platform& desktop() {
    static const Platform p{platform::open_clipboard, platform::new_key_synth, platform::key_synth_name()};
    return p;
}

namespace {

// Ctrl, or Ctrl+Shift where the focused window is a terminal.
std::vector<Key> paste_chord(platform::KeySynth& synth) {
    auto window = synth.focused_window_class();
    if (window && is_terminal(*window)) {
        log::out("[inject] 前台窗口是终端({}),改用 Ctrl+Shift+V 粘贴", window->name);
        return {Key::Control, Key::Shift};
    }
    return {Key::Control};
}

// Releases the chord's modifiers once each; returns the first failure.
Result<void> release_chord(platform::KeySynth& synth, const std::vector<Key>& chord) {
    std::optional<Error> first;
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
        if (auto r = synth.release(*it); !r && !first) first = std::move(r).error();
    }
    if (first) return std::move(*first);
    return voxlet_core::ok();
}

SavedClipboard take_snapshot(const Platform& platform) {
    auto clipboard = platform.open_clipboard();
    if (!clipboard) {
        log::err("[inject] 打开剪贴板失败,跳过旧内容备份:{:#}", clipboard.error());
        return NothingToRestore{};
    }
    auto text = (*clipboard)->read_text();
    if (!text) {
        log::out("[inject] 旧剪贴板读不出文本内容({:#}),视为不可恢复,跳过", text.error());
        return NothingToRestore{};
    }
    std::lock_guard lk(LAST_INJECTED.mu);
    if (!LAST_INJECTED.text.empty() && LAST_INJECTED.text == *text) {
        log::out("[inject] 剪贴板内容等于上次注入的文本(自家输出残留),不当作原始值恢复");
        return NothingToRestore{};
    }
    return std::move(*text);
}

boost::asio::awaitable<void> restore_later(std::optional<std::string> saved, std::uint64_t generation,
                                           Platform platform) {
    co_await voxlet_core::sleep_for(kRestoreDelay);
    // Check, restore and close under the lock paste_text advances the generation under, so a
    // restore never lands between a newer paste's snapshot and its write.
    std::lock_guard lk(RESTORE_CHAIN.mu);
    if (RESTORE_CHAIN.generation.load() != generation) {
        log::out("[inject] 恢复已被更新的注入取代(代次 {} 已过期),放弃本次恢复,交给最后一次注入负责", generation);
        co_return;
    }
    if (saved) {
        restore_clipboard(std::move(*saved), platform);
    } else {
        log::out("[inject] 原始剪贴板非文本内容(或读取失败),无需恢复");
    }
    RESTORE_CHAIN.saved_clipboard = NoChain{};
}

Result<void> send_paste_keys(platform::KeySynth& synth) {
    const std::vector<Key> chord = paste_chord(synth);
    for (Key k : chord) {
        if (auto r = synth.press(k); !r) {
            return std::move(r).error().context("[inject] 模拟修饰键按下失败(X11:X 服务器是否启用了 XTest 扩展?)");
        }
    }
    if (auto click = synth.click(Key::V); !click) {
        best_effort_release_modifier(synth, chord);
        return std::move(click).error().context("[inject] 模拟 V 点击失败");
    }
    if (auto r = release_chord(synth, chord); !r) {
        best_effort_release_modifier(synth, chord);
        return std::move(r).error().context("[inject] 模拟修饰键释放失败");
    }
    return voxlet_core::ok();
}

}  // namespace

Result<void> paste_text(std::string_view text, const boost::asio::any_io_executor& runtime,
                        const Platform& platform) {
    std::uint64_t generation = 0;
    std::optional<std::string> restore_copy;
    {
        std::lock_guard lk(RESTORE_CHAIN.mu);
        generation = ++RESTORE_CHAIN.generation;
        // Only a chain's first paste takes a snapshot; later ones keep the first one's.
        if (std::holds_alternative<NoChain>(RESTORE_CHAIN.saved_clipboard)) {
            RESTORE_CHAIN.saved_clipboard = take_snapshot(platform);
        }
        if (auto* saved = std::get_if<std::string>(&RESTORE_CHAIN.saved_clipboard)) restore_copy = *saved;
    }

    auto clipboard = platform.open_clipboard();
    if (!clipboard) return std::move(clipboard).error().context("[inject] 打开剪贴板失败(写入前)");
    if (auto r = (*clipboard)->write_text(text); !r) return std::move(r).error().context("[inject] 写入剪贴板失败");

    {
        auto synth = platform.new_key_synth();
        if (!synth) {
            return std::move(synth).error().context(
                fmt::format("[inject] 创建 {} 失败(键盘模拟初始化)", platform.key_synth_name));
        }
        // The simulator is released at the end of this block on every path, and with it any key
        // it still holds down.
        if (auto r = send_paste_keys(**synth); !r) return r;
    }

    {
        std::lock_guard lk(LAST_INJECTED.mu);
        LAST_INJECTED.text = std::string(text);
    }
    voxlet_core::spawn(runtime, restore_later(std::move(restore_copy), generation, platform));
    return voxlet_core::ok();
}

void restore_clipboard(std::string text, const Platform& platform) {
    auto clipboard = platform.open_clipboard();
    if (!clipboard) {
        log::err("[inject] 恢复旧剪贴板时打开剪贴板失败:{:#}", clipboard.error());
        return;
    }
    if (auto r = (*clipboard)->write_text(text); r) {
        log::out("[inject] 旧剪贴板已恢复");
    } else {
        log::err("[inject] 恢复旧剪贴板失败:{:#}", r.error());
    }
}

void best_effort_release_modifier(platform::KeySynth& synth, const std::vector<Key>& modifiers) {
    if (auto r = release_chord(synth, modifiers); !r) log::err("[inject] best-effort 释放修饰键失败:{:#}", r.error());
}

void copy_last_result(const LastResult& last, const Platform& platform) {
    const std::string text = last.get();
    if (text.empty()) {
        log::out("[inject] 托盘「复制上次结果」:暂无上次结果,忽略");
        return;
    }
    auto clipboard = platform.open_clipboard();
    auto written = clipboard ? (*clipboard)->write_text(text) : Result<void>(std::move(clipboard).error());
    if (written) {
        log::out("[inject] 托盘「复制上次结果」:已写入剪贴板");
    } else {
        log::err("[inject] 托盘「复制上次结果」写剪贴板失败:{:#}", written.error());
    }
}

bool is_terminal(const platform::WindowClass& window) {
    // Terminal emulators whose paste key is Ctrl+Shift+V, by WM_CLASS (compared case-blind).
    static constexpr std::array<std::string_view, 31> kTerminals = {
        "gnome-terminal", "gnome-terminal-server", "kgx", "org.gnome.console", "ptyxis", "org.gnome.ptyxis",
        "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix",
        "com.gexperts.tilix", "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm", "st", "st-256color",
        "terminology", "sakura", "guake", "tilda", "deepin-terminal", "io.elementary.terminal", "cool-retro-term",
        "hyper", "termite", "tabby", "com.raggesilver.blackbox",
    };
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    const std::string instance = lower(window.instance), name = lower(window.name);
    return std::any_of(kTerminals.begin(), kTerminals.end(),
                       [&](std::string_view t) { return t == instance || t == name; });
}

}  // namespace dictova::inject
