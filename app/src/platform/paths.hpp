#pragma once
// Where per-user files live on this desktop.

#include <filesystem>
#include <optional>

namespace dictova::platform {

// The user's configuration folder; nothing when the environment names none that is usable.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace dictova::platform
