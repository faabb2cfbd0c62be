#pragma once
// Retention: records older than the kept days leave the history (and its index file goes: it holds
// their texts). The file is rewritten whole beside itself and renamed over the old one, under the
// lock appends take too, so a crash at any moment leaves either the old file or the new one, and no
// dictation appended meanwhile is lost.

#include "voxlet_core/error.hpp"
#include "voxlet_core/files.hpp"

#include <cstdint>
#include <filesystem>

namespace dictova::stats {

struct PruneResult {
    std::uint64_t kept = 0;     // lines kept (records, and lines that could not be read as one)
    std::uint64_t removed = 0;  // records older than the cut
    bool operator==(const PruneResult&) const = default;
};

// Removes the records made before `now` minus `keep_days` days (seconds since the epoch). Lines that
// are not records stay: what cannot be dated is not thrown away. Nothing is written when nothing
// is old enough.
voxlet_core::Result<PruneResult> prune(const std::filesystem::path& history, std::uint64_t keep_days,
                                       std::uint64_t now,
                                       voxlet_core::fs::FileOps& ops = voxlet_core::fs::system_file_ops());

// Opens `history` for appending and takes its lock, making sure the file locked is the one at the
// path (a prune may have just replaced it). A descriptor, or -1 with errno set.
int open_locked_for_append(const std::filesystem::path& history);

}  // namespace dictova::stats
