#include "platform/paths.hpp"

#include "voxlet_core/text.hpp"

#include <cstdlib>
#include <string_view>

namespace dictova::platform {

std::optional<std::filesystem::path> user_config_dir() {
    auto usable = [](const char* v) { return v && *v && voxlet_core::text::is_valid_utf8(v); };
    // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (usable(xdg) && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (usable(home)) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

}  // namespace dictova::platform
