#include "platform/linux/methods.hpp"

#include <algorithm>

namespace dictova::platform::linux_desktop {

namespace {

bool offers(const SessionFacts& facts, std::string_view global) {
    return std::find(facts.globals.begin(), facts.globals.end(), global) != facts.globals.end();
}

}  // namespace

Methods choose_methods(const SessionFacts& facts) {
    Methods m;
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
        m.knows_active_app = offers(facts, "zwlr_foreign_toplevel_manager_v1");
    } else if (seat && offers(facts, "org_kde_kwin_fake_input")) {
        m.paste = PasteMethod::KdeFakeInput;
        m.knows_active_app = offers(facts, "org_kde_plasma_window_management");
    } else if (facts.remote_desktop) {
        // Reaches native and XWayland windows alike.
        m.paste = PasteMethod::GnomeRemoteDesktop;
    } else if (wl::desktop_is(facts.desktop, "KDE")) {
        // KWin keeps its fake input for programs a desktop entry names; XTest would reach XWayland only.
        m.paste = facts.x_display ? PasteMethod::XTest : PasteMethod::None;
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

DesktopMethods describe(const Methods& m) {
    DesktopMethods d;
    d.session = m.wayland ? "Wayland" : "X11";
    // Outside Wayland the X11 clipboard is there exactly when a display is.
    d.display = m.wayland || m.clipboard != ClipboardMethod::None;
    d.clipboard = {std::string(method_name(m.clipboard)), m.clipboard != ClipboardMethod::None};
    d.paste = {std::string(method_name(m.paste)), m.paste != PasteMethod::None};
    d.pill = method_name(m.pill);
    switch (m.pill) {
        case PillMethod::X11Window: d.pill_surface = PillSurface::UnfocusedWindow; break;
        case PillMethod::LayerShell: d.pill_surface = PillSurface::Overlay; break;
        case PillMethod::WaylandToplevel: d.pill_surface = PillSurface::FocusingWindow; break;
    }
    d.knows_active_app = m.knows_active_app;
    // Under Wayland the X11 watch hears only XWayland's windows.
    d.watch_hears_every_window = !m.wayland;
    // The virtual keyboard exists before the first paste, so applications know its keymap by then;
    // a remote-desktop session's first key is lost; KWin's seat has a keyboard once the device does.
    d.open_keys_at_start = m.paste == PasteMethod::WlrVirtualKeyboard || m.paste == PasteMethod::KdeFakeInput ||
                           m.paste == PasteMethod::GnomeRemoteDesktop;
    if (m.paste == PasteMethod::GnomeRemoteDesktop) d.paste_check = PasteCheck::ServiceFound;
    if (m.paste == PasteMethod::KdeFakeInput) d.paste_check = PasteCheck::GrantedToApp;
    d.gaps = m.gaps;
    return d;
}

}  // namespace dictova::platform::linux_desktop
