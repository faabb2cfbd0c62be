#pragma once

#include "voxlet_core/error.hpp"

#include <filesystem>
#include <string_view>

namespace dictova::update {

// Replaces `target` atomically with `content`: written beside it in a new file, flushed to disk,
// given the old file's permission bits (executable), then renamed over it. On any failure the old
// file is left untouched and the new file removed.
voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content);

// Starts `content` once, as a program written beside `target`, with "--version": it must end within
// a few seconds and say "dictova <version>". The file is removed again either way.
voxlet_core::Result<void> check_starts(const std::filesystem::path& target, std::string_view content,
                                       std::string_view version);

// "<program>.previous": where the program an update replaces is kept, so that a user can go back.
std::filesystem::path previous_program(const std::filesystem::path& program);

// Copies `program` (bytes and permission bits) to previous_program(program), replacing an older
// copy atomically. A program that does not exist leaves nothing to keep.
voxlet_core::Result<void> keep_previous(const std::filesystem::path& program);

// Whether this user may replace `program` in place: the new file is written beside it and renamed
// over it, so the folder must be writable as well as the file.
bool user_can_replace(const std::filesystem::path& program);

// The path the running program was started from. Once that file has been replaced the kernel
// names the old image "<path> (deleted)"; the program is still installed at <path>, so that is
// the answer then too.
voxlet_core::Result<std::filesystem::path> running_executable();

}  // namespace dictova::update
