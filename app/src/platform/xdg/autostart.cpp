/*
 * Turns launch at login on and off by writing or removing one desktop entry under the user's
 * configuration directory. `enable` and `disable` both take the file's location from
 * `autostart_entry_path`, so they agree on it, and both return an error when there is no base
 * directory. `enable` passes the stored executable path through `autostart_entry`, which escapes
 * it with `exec_argument` for the Exec line.
 */
#include "platform/xdg/autostart.hpp"

#include "platform/paths.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dictova::platform::xdg {

using voxlet_core::Error;
using voxlet_core::Result;

std::optional<std::filesystem::path> autostart_entry_path() {
    auto base = user_config_dir();
    if (!base) return std::nullopt;
    return *base / "autostart" / "com.corvane.dictova.desktop";
}

// The order of the passes matters: `a$b` becomes `"a\$b"` and then `"a\\$b"`. In reverse, the
// backslash added by the quoting would stay undoubled.
std::string exec_argument(std::string_view arg) {
    // Quoting rule first: inside double quotes, " ` $ and \ take a backslash.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Then the escapes of a string value, and "%%" for a literal percent sign.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry(std::string_view executable) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Dictova\n"
        "Exec={} --autostart\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(executable));
}

Result<void> XdgAutostart::enable() {
    auto entry = autostart_entry_path();
    if (!entry) return Error("HOME 与 XDG_CONFIG_HOME 环境变量均未设置,无法确定自启动项路径");
    // Checked before the disk is touched, so a refused path leaves no new directory or entry
    // behind.
    if (!voxlet_core::text::is_valid_utf8(executable_.native()))
        return Error(fmt::format("可执行文件路径 {} 不是有效的 UTF-8,无法写入自启动项", executable_.string()));
    std::error_code ec;
    std::filesystem::create_directories(entry->parent_path(), ec);
    if (ec)
        return Error(fmt::format("创建自启动目录 {} 失败", entry->parent_path().string()),
                     {voxlet_core::fs::os_error_text(ec.value())});
    return voxlet_core::fs::write_atomically(*entry, autostart_entry(executable_.native()));
}

Result<void> XdgAutostart::disable() {
    auto entry = autostart_entry_path();
    if (!entry) return Error("HOME 与 XDG_CONFIG_HOME 环境变量均未设置,无法确定自启动项路径");
    // A missing entry counts as success, so disabling twice is no error.
    if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
        return Error(fmt::format("删除自启动项 {} 失败", entry->string()), {voxlet_core::fs::os_error_text(errno)});
    return voxlet_core::ok();
}

std::filesystem::path running_executable() {
    std::error_code ec;
    // With `ec` given, a failed read does not throw; it yields an empty path, which is returned as
    // it is.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // After an in-place update the old image reads as "… (deleted)"; the path itself is current.
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    // Cuts the 10-character suffix, so "/opt/x (deleted)" becomes "/opt/x".
    if (s.size() > deleted.size() && s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return s;
}

}  // namespace dictova::platform::xdg
