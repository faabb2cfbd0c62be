/*
 * Chooses a keyboard settings program for the running desktop and starts it.
 * `open_keyboard_settings` reads XDG_CURRENT_DESKTOP and hands it to `keyboard_settings_command`,
 * which walks the fixed candidate table and checks PATH for each match. The chosen strings then
 * become the null-terminated array that GLib spawns.
 */
#include "platform/xdg/keyboard_settings.hpp"

#include "platform/glib/gerror.hpp"
#include "platform/opener.hpp"

#include <glib.h>

#include <cstdlib>

namespace dictova::platform::xdg {
namespace {

struct Candidate {
    std::vector<std::string_view> desktops;  // XDG_CURRENT_DESKTOP names
    std::vector<std::string> argv;
};

// Order is priority: "systemsettings" is tried before "systemsettings5" for KDE, and the first
// entry is also the last resort. Each `argv` needs at least a program name, as `argv[0]` is read
// unchecked.
const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> list = {
        {{"GNOME", "Unity", "Budgie", "Pantheon"}, {"gnome-control-center", "keyboard"}},
        {{"KDE"}, {"systemsettings", "kcm_keyboard"}},
        {{"KDE"}, {"systemsettings5", "kcm_keyboard"}},
        {{"XFCE"}, {"xfce4-keyboard-settings"}},
        {{"X-Cinnamon", "Cinnamon"}, {"cinnamon-settings", "keyboard"}},
        {{"MATE"}, {"mate-keyboard-properties"}},
        {{"LXQt"}, {"lxqt-config-input"}},
    };
    return list;
}

bool installed(const std::string& program) {
    gchar* found = g_find_program_in_path(program.c_str());
    g_free(found);
    return found != nullptr;
}

// The views point into the caller's text, which must outlive them. "ubuntu:GNOME" gives two names;
// a trailing colon adds no empty one.
std::vector<std::string_view> split_desktops(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        auto colon = list.find(':');
        out.push_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

std::vector<std::string> keyboard_settings_command(std::string_view current_desktop) {
    // Desktop names are tried in the order listed, ignoring ASCII case: with "ubuntu:GNOME" the
    // first matches no candidate and the second leads to GNOME's program, if installed.
    for (auto desktop : split_desktops(current_desktop))
        for (const auto& c : candidates())
            for (auto d : c.desktops)
                if (g_ascii_strcasecmp(std::string(d).c_str(), std::string(desktop).c_str()) == 0 &&
                    installed(c.argv[0]))
                    return c.argv;
    for (const auto& c : candidates())
        if (installed(c.argv[0])) return c.argv;
    return candidates().front().argv;
}

voxlet_core::Result<void> KeyboardSettingsOpener::open_keyboard_settings() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    auto args = keyboard_settings_command(desktop ? desktop : "");
    std::vector<gchar*> argv;
    argv.reserve(args.size() + 1);
    // These pointers borrow from `args`, which must stay alive and unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No shell, fixed arguments. Without DO_NOT_REAP_CHILD GLib double-forks, so the child
    // is never waited for and never left a zombie; it shares our standard streams.
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr,
                       nullptr, &err))
        return glib::take_gerror(err, "spawn failed");
    return voxlet_core::ok();
}

}  // namespace dictova::platform::xdg
