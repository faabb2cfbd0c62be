/*
 * Turns facts about the running session into one choice each for clipboard, paste and pill, plus
 * sentences telling the user what will not work. choose_methods() settles first whether the
 * session counts as Wayland; an X11 session returns early, while a Wayland one goes through three
 * separate ladders in which the first facility that fits wins. No state is kept and nothing is
 * opened here, so the same facts give the same answer. The method_name() overloads turn the
 * choices into text.
 */
#include "platform/desktop_methods.hpp"

#include <algorithm>

namespace dictova::platform {

namespace {

bool offers(const SessionFacts& facts, std::string_view global) {
    return std::find(facts.globals.begin(), facts.globals.end(), global) != facts.globals.end();
}

}  // namespace

// XDG_CURRENT_DESKTOP is a colon-separated list, e.g. "KDE" or "ubuntu:GNOME".
bool desktop_is(std::string_view current_desktop, std::string_view name) {
    // Whole entries are compared, case included. For "ubuntu:GNOME" and "GNOME" the first round
    // compares "ubuntu" and drops seven characters; the second finds no colon, so substr takes the
    // whole rest and matches. An empty list gives false.
    while (!current_desktop.empty()) {
        const auto colon = current_desktop.find(':');
        if (current_desktop.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) break;
        current_desktop.remove_prefix(colon + 1);
    }
    return false;
}

// Example: a Wayland session with an X display that offers wl_seat and both the data-control and
// virtual-keyboard managers, but no toplevel manager and no layer shell, gets WlrDataControl,
// WlrVirtualKeyboard, knows_active_app false, X11Window and no gaps.
DesktopMethods choose_methods(const SessionFacts& facts) {
    DesktopMethods m;
    // A session that says it is X11 is X11 even when a nested compositor is reachable.
    m.wayland = facts.wayland_display && facts.session_type != "x11";
    if (!m.wayland) {
        if (facts.x_display) {
            m.clipboard = ClipboardMethod::X11Selection;
            m.paste = PasteMethod::XTest;
            m.knows_active_app = true;
        } else {
            m.gaps.emplace_back("没有图形会话(DISPLAY 与 WAYLAND_DISPLAY 都不可用):无法粘贴");
        }
        // The pill is not chosen on this path and keeps its default; without an X display the
        // clipboard and paste do too.
        return m;
    }

    // The data-control and virtual-keyboard managers create their objects for a given seat, so
    // without one they are useless and the next branch is tried.
    const bool seat = offers(facts, "wl_seat");
    if (seat && offers(facts, "zwlr_data_control_manager_v1")) {
        m.clipboard = ClipboardMethod::WlrDataControl;
    } else if (facts.x_display) {
        // Mutter hands an XWayland CLIPBOARD owner's text to native windows and back.
        m.clipboard = ClipboardMethod::X11Selection;
    } else {
        m.gaps.emplace_back("合成器不提供剪贴板控制协议(zwlr_data_control_manager_v1),也没有 XWayland:无法写入剪贴板");
    }

    if (seat && offers(facts, "zwp_virtual_keyboard_manager_v1")) {
        m.paste = PasteMethod::WlrVirtualKeyboard;
        // Typing keys and listing windows are separate protocols, so one can be there without the
        // other.
        m.knows_active_app = offers(facts, "zwlr_foreign_toplevel_manager_v1");
    } else if (seat && offers(facts, "org_kde_kwin_fake_input")) {
        m.paste = PasteMethod::KdeFakeInput;
        m.knows_active_app = offers(facts, "org_kde_plasma_window_management");
    } else if (facts.remote_desktop) {
        // Reaches native and XWayland windows alike.
        m.paste = PasteMethod::GnomeRemoteDesktop;
    } else if (desktop_is(facts.desktop, "KDE")) {
        // KWin keeps its fake input for programs a desktop entry names; XTest would reach XWayland only.
        m.paste = facts.x_display ? PasteMethod::XTest : PasteMethod::None;
        // Added whether or not XTest was chosen, since native windows stay out of reach either
        // way.
        m.gaps.emplace_back(
            "KDE 只把模拟按键(org_kde_kwin_fake_input)给桌面文件以绝对路径登记的程序:请从软件包安装 Dictova,"
            "或在 ~/.local/share/applications 放一个 Exec= 为 dictova 绝对路径、"
            "含 X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management 的桌面文件,然后重新启动 Dictova");
    } else if (facts.x_display) {
        m.paste = PasteMethod::XTest;
        m.gaps.emplace_back(
            "合成器不提供虚拟键盘协议(zwp_virtual_keyboard_v1):粘贴键只能送到 XWayland 窗口,"
            "原生 Wayland 窗口请从托盘「复制上次结果」后手动粘贴");
    } else {
        m.gaps.emplace_back("合成器不提供虚拟键盘协议(zwp_virtual_keyboard_v1):无法模拟粘贴键");
    }

    if (offers(facts, "zwlr_layer_shell_v1")) {
        m.pill = PillMethod::LayerShell;
    } else if (facts.x_display) {
        m.pill = PillMethod::X11Window;  // an XWayland window is not given the focus
    } else {
        m.pill = PillMethod::WaylandToplevel;
        m.gaps.emplace_back("合成器不提供 layer-shell,也没有 XWayland:听写浮窗出现时会抢走键盘焦点");
    }
    return m;
}

std::string_view method_name(ClipboardMethod m) {
    switch (m) {
        case ClipboardMethod::X11Selection: return "X11 CLIPBOARD";
        case ClipboardMethod::WlrDataControl: return "Wayland zwlr_data_control_manager_v1";
        case ClipboardMethod::None: return "无";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new enumerator lacks its case.
    return "?";
}

std::string_view method_name(PasteMethod m) {
    switch (m) {
        case PasteMethod::XTest: return "X11 XTest";
        case PasteMethod::WlrVirtualKeyboard: return "Wayland zwp_virtual_keyboard_v1";
        case PasteMethod::KdeFakeInput: return "KDE 模拟输入(org_kde_kwin_fake_input)";
        case PasteMethod::GnomeRemoteDesktop: return "GNOME 远程桌面(org.gnome.Mutter.RemoteDesktop)";
        case PasteMethod::None: return "无";
    }
    return "?";
}

std::string_view method_name(PillMethod m) {
    switch (m) {
        case PillMethod::X11Window: return "X11 窗口(不取焦点)";
        case PillMethod::LayerShell: return "Wayland layer-shell(overlay,不接收键盘)";
        case PillMethod::WaylandToplevel: return "Wayland 普通窗口(会取得焦点)";
    }
    return "?";
}

}  // namespace dictova::platform
