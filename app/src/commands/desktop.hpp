#pragma once
// What the settings page shows of the desktop: the facilities in use for this session, what is
// missing, and the dictation key the desktop may bind for the user.

#include "commands/table.hpp"
#include "hotkey/desktop_key.hpp"
#include "platform/desktop_methods.hpp"

#include <string_view>

namespace dictova::commands {

// `program`: the absolute path a desktop shortcut runs with --toggle.
Json desktop_json(const platform::DesktopMethods& methods, const hotkey::DesktopKeyStatus& key,
                  std::string_view program);

}  // namespace dictova::commands
