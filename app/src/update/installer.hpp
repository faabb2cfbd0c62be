#pragma once

#include "voxlet_core/error.hpp"

#include <filesystem>
#include <string_view>

namespace dictova::update {

// Replaces `target` atomically with `content`: written beside it in a new file, flushed to disk,
// given the old file's permission bits (executable), then renamed over it. On any failure the old
// file is left untouched and the new file removed.
voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content);

// The running program's own file.
voxlet_core::Result<std::filesystem::path> running_executable();

}  // namespace dictova::update
