/*
 * Stores a shortcut as a GNOME custom keybinding through GSettings, and takes it away again. bind
 * turns the key into an accelerator, fills in an entry at a path made from the option's name, adds
 * that path to the shared list and reads the result back; unbind takes the path off the list first
 * and then clears the entry. Both go through open, which creates the GSettings objects only once
 * the schemas are known to exist. The list may also name the user's own shortcuts, so it is read,
 * changed and written back whole.
 */
#include "platform/gnome/custom_shortcuts.hpp"

#include "platform/wl/session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace dictova::platform::gnome {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

constexpr char kListSchema[] = "org.gnome.settings-daemon.plugins.media-keys";
constexpr char kListKey[] = "custom-keybindings";
constexpr char kEntrySchema[] = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr char kEntryFolder[] = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// The values that make up one entry. The writable check, the search for leftovers and the reset in
// unbind go over this list; schemas_installed and bind spell the names out, so a new key has to be
// added there too.
constexpr const char* kEntryKeys[] = {"name", "command", "binding"};

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

struct FreeString {
    void operator()(gchar* s) const { g_free(s); }
};
using OwnedString = std::unique_ptr<gchar, FreeString>;

// Installed, and with every key written here: GSettings aborts the process on a missing one.
bool schema_has(const char* id, std::initializer_list<const char*> keys) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // GLib has no default source when no schemas are installed at all.
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return false;
    const bool all =
        std::all_of(keys.begin(), keys.end(), [&](const char* k) { return g_settings_schema_has_key(schema, k); });
    g_settings_schema_unref(schema);
    return all;
}

bool schemas_installed() {
    return schema_has(kListSchema, {kListKey}) && schema_has(kEntrySchema, {"name", "command", "binding"});
}

// "--toggle" is "toggle"; it names the entry's folder, so only plain names.
Result<std::string> action_of(const Shortcut& s) {
    std::string_view option = s.option;
    while (!option.empty() && option.front() == '-') option.remove_prefix(1);
    // A slash would add a folder level to the settings path, so it is refused along with upper
    // case, dots and spaces. "--" leaves nothing after the dashes and is refused as well.
    const bool plain = !option.empty() && std::all_of(option.begin(), option.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return Error::format("选项 {} 不能作为 GNOME 快捷键的名称", s.option);
    return std::string(option);
}

// For "toggle" the path ends in "custom-keybindings/dictova-toggle/". GSettings requires the
// closing slash. The same option gives the same path in each run, which is how unbind finds an
// entry an earlier process left.
std::string entry_path(const std::string& action) { return std::string(kEntryFolder) + "dictova-" + action + "/"; }

std::string title(const std::string& action) {
    if (action == "toggle") return "Dictova:开始或结束听写";
    if (action == "cancel") return "Dictova:取消听写";
    return "Dictova:" + action;
}

// The command line as GNOME reads it back (g_shell_parse_argv): each word quoted.
std::string command_line(const Shortcut& s) {
    // g_shell_quote allocates its result, so each quoted word is held by an owner that frees it
    // with g_free.
    const OwnedString program(g_shell_quote(s.program.c_str()));
    const OwnedString option(g_shell_quote(s.option.c_str()));
    return std::string(program.get()) + " " + option.get();
}

std::vector<std::string> read_list(GSettings* list) {
    gchar** paths = g_settings_get_strv(list, kListKey);
    std::vector<std::string> out;
    for (gchar** p = paths; *p; ++p) out.emplace_back(*p);
    g_strfreev(paths);
    return out;
}

bool write_list(GSettings* list, const std::vector<std::string>& paths) {
    // These pointers borrow from `paths`, which must stay unchanged until the call below has taken
    // the list; the null at the end marks where it stops.
    std::vector<const gchar*> strv;
    strv.reserve(paths.size() + 1);
    for (const auto& p : paths) strv.push_back(p.c_str());
    strv.push_back(nullptr);
    return g_settings_set_strv(list, kListKey, strv.data());
}

bool writable(GSettings* list, GSettings* entry) {
    return g_settings_is_writable(list, kListKey) &&
           std::all_of(std::begin(kEntryKeys), std::end(kEntryKeys),
                       [&](auto k) { return g_settings_is_writable(entry, k); });
}

// Whether anything is stored for the entry itself. A key that has only its schema default gives
// null here, so an entry that was reset counts as empty.
bool has_values(GSettings* entry) {
    return std::any_of(std::begin(kEntryKeys), std::end(kEntryKeys), [&](auto k) {
        GVariant* value = g_settings_get_user_value(entry, k);
        if (value) g_variant_unref(value);
        return value != nullptr;
    });
}

bool listed(GSettings* list, const std::string& path) {
    const auto paths = read_list(list);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

struct Opened {
    Settings list;
    Settings entry;
    std::string action;
    std::string path;
};

Result<Opened> open(const Shortcut& shortcut) {
    // Must come before g_settings_new, which ends the process when the schema is not installed.
    if (!schemas_installed()) return Error::format("没有 GNOME 的快捷键设置({})", kListSchema);
    auto action = action_of(shortcut);
    if (!action) return std::move(action).error();
    const std::string path = entry_path(*action);
    Opened o{.list = Settings(g_settings_new(kListSchema)),
             .entry = Settings(g_settings_new_with_path(kEntrySchema, path.c_str())),
             .action = *action,
             .path = path};
    // Asked before either caller changes anything, so a locked key leaves the list and the entry
    // as they were.
    if (!writable(o.list.get(), o.entry.get())) return Error("GNOME 的自定义快捷键设置被锁定,不能写入");
    return o;
}

}  // namespace

Result<std::string> accelerator(std::string_view keysym) {
    const std::string name(keysym);
    // An empty name is kept from Xlib and treated as an unknown one.
    const KeySym sym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return Error::format("不认识按键名 {}:请用 DICTOVA_HOTKEY 换一个键,如 F9", keysym);
    if (IsModifierKey(sym)) {
        return Error::format("GNOME 不接受单独的修饰键 {} 作快捷键:请用 DICTOVA_HOTKEY 换一个键,如 F9", keysym);
    }
    // The keysym's own spelling, which GNOME parses back to the same key.
    const char* canonical = XKeysymToString(sym);
    if (!canonical) return Error::format("不认识按键名 {}:请用 DICTOVA_HOTKEY 换一个键,如 F9", keysym);
    return std::string(canonical);
}

bool gnome_desktop(std::string_view current_desktop) { return wl::desktop_is(current_desktop, "GNOME"); }

bool CustomShortcuts::available() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    // Either sign of Wayland is enough, and a WAYLAND_DISPLAY set to an empty string is none. On
    // GNOME under X11 with neither sign the answer is no.
    const bool wayland = (session && std::string_view(session) == "wayland") || (display && *display);
    return desktop && gnome_desktop(desktop) && wayland && schemas_installed();
}

Result<void> CustomShortcuts::bind(const Shortcut& shortcut) {
    // The key is checked before the settings are opened, so a name GNOME cannot use writes
    // nothing.
    auto binding = accelerator(shortcut.key);
    if (!binding) return std::move(binding).error();
    auto opened = open(shortcut);
    if (!opened) return std::move(opened).error();
    auto& [list, entry, action, path] = *opened;
    // The entry is whole before the list names it: the settings daemon reads it when the list changes.
    const std::string command = command_line(shortcut);
    // Holds the three writes back until apply, so the entry goes out as one change and not as a
    // half-filled shortcut.
    g_settings_delay(entry.get());
    g_settings_set_string(entry.get(), "name", title(action).c_str());
    g_settings_set_string(entry.get(), "command", command.c_str());
    g_settings_set_string(entry.get(), "binding", binding->c_str());
    g_settings_apply(entry.get());
    auto paths = read_list(list.get());
    // Binding again with another key only rewrites the entry: its path is already listed and is
    // not added twice. A new path goes to the end, after the shortcuts already there.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(path);
        if (!write_list(list.get(), paths)) return Error("写入 GNOME 的自定义快捷键列表失败");
    }
    // dconf writes in the background: the daemon must see the entry when this returns, and a write
    // dconf refused shows only in what it reads back afterwards.
    g_settings_sync();
    const OwnedString stored(g_settings_get_string(entry.get(), "command"));
    if (!listed(list.get(), path) || command != stored.get()) return Error("GNOME 的设置没有保存这个快捷键");
    return voxlet_core::ok();
}

Result<void> CustomShortcuts::unbind(const Shortcut& shortcut) {
    auto opened = open(shortcut);
    if (!opened) return std::move(opened).error();
    auto& [list, entry, action, path] = *opened;
    auto paths = read_list(list.get());
    // remove shifts the paths to keep to the front and returns where they end, so the end of the
    // vector means the path was not listed. Should the path be listed twice, both go.
    const auto kept = std::remove(paths.begin(), paths.end(), path);
    // Called at every start where nothing is bound: no write then.
    if (kept == paths.end() && !has_values(entry.get())) return voxlet_core::ok();
    // The path leaves the list before the values are cleared, so the list does not name an emptied
    // entry. When only leftover values exist, the list is not written at all.
    if (kept != paths.end()) {
        paths.erase(kept, paths.end());
        if (!write_list(list.get(), paths)) return Error("写入 GNOME 的自定义快捷键列表失败");
    }
    g_settings_delay(entry.get());
    // Reset drops the stored values instead of writing empty ones, so has_values finds nothing at
    // the next start.
    for (const char* key : kEntryKeys) g_settings_reset(entry.get(), key);
    g_settings_apply(entry.get());
    // Before the process exits, which is when this is mostly called.
    g_settings_sync();
    if (listed(list.get(), path)) return Error("GNOME 的设置没有删除这个快捷键");
    return voxlet_core::ok();
}

}  // namespace dictova::platform::gnome
