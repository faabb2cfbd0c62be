#include "platform/desktop_methods.hpp"

#include <algorithm>

namespace dictova::platform {

namespace {

bool offers(const SessionFacts& facts, std::string_view global) {
    return std::find(facts.globals.begin(), facts.globals.end(), global) != facts.globals.end();
}

}  // namespace

DesktopMethods choose_methods(const SessionFacts& facts) {
    DesktopMethods m;
    // A session that says it is X11 is X11 even when a nested compositor is reachable.
    m.wayland = facts.wayland_display && facts.session_type != "x11";
    if (!m.wayland) {
        if (facts.x_display) {
            m.clipboard = ClipboardMethod::X11Selection;
            m.paste = PasteMethod::XTest;
        } else {
            m.gaps.emplace_back("没有图形会话(DISPLAY 与 WAYLAND_DISPLAY 都不可用):无法粘贴");
        }
        return m;
    }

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
    } else if (facts.remote_desktop) {
        // Reaches native and XWayland windows alike.
        m.paste = PasteMethod::GnomeRemoteDesktop;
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
    return "?";
}

std::string_view method_name(PasteMethod m) {
    switch (m) {
        case PasteMethod::XTest: return "X11 XTest";
        case PasteMethod::WlrVirtualKeyboard: return "Wayland zwp_virtual_keyboard_v1";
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
