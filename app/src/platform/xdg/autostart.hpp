#pragma once
// Launch at login through an XDG autostart entry:
// ${XDG_CONFIG_HOME:-~/.config}/autostart/com.corvane.dictova.desktop.

#include "platform/autostart.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dictova::platform::xdg {

class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(std::filesystem::path executable) : executable_(std::move(executable)) {}
    voxlet_core::Result<void> enable() override;
    voxlet_core::Result<void> disable() override;

private:
    std::filesystem::path executable_;
};

std::optional<std::filesystem::path> autostart_entry_path();

// The path this process was started from, as the autostart entry should name it.
std::filesystem::path running_executable();

// One argument of an Exec line: quoted, with the quoting rule and then the string-value escapes
// applied (a backslash becomes four), and "%" doubled so it is never a field code.
std::string exec_argument(std::string_view arg);

// The whole entry that starts `executable` with "--autostart".
std::string autostart_entry(std::string_view executable);

}  // namespace dictova::platform::xdg
