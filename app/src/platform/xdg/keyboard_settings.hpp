#pragma once
// Which program opens this desktop's keyboard settings.

#include "platform/opener.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dictova::platform::xdg {

// The argument vector for the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list);
// where that desktop's program is not installed, the first known one that is; failing all,
// GNOME's, so that starting it reports what is missing.
std::vector<std::string> keyboard_settings_command(std::string_view current_desktop);

// Starts that program without a shell and does not wait for it.
class KeyboardSettingsOpener final : public Opener {
public:
    voxlet_core::Result<void> open_keyboard_settings() override;
};

}  // namespace dictova::platform::xdg
