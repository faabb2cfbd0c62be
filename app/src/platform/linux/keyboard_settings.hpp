#pragma once
// Which program opens this desktop's keyboard settings.

#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform::linux_desktop {

// The argument vector for the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list);
// where that desktop's program is not installed, the first known one that is; failing all,
// GNOME's, so that starting it reports what is missing.
std::vector<std::string> keyboard_settings_command(std::string_view current_desktop);

}  // namespace dictova::platform::linux_desktop
