/*
 * Drops dated records older than a cut-off from a history, and opens the locked descriptor that
 * appends need. Both entry points go through open_locked(), so an append and a prune exclude each
 * other. prune() holds its lock from the first read until after the rename and the removal of the
 * index, filters the text in memory line by line, and replaces the history only when at least one
 * record has to go.
 */
#include "stats/prune.hpp"

#include "stats/history_index.hpp"
#include "stats/stats.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::fs::os_error_text;

namespace {

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

// `flags` opens the file; the lock is taken, then the path is looked at again: a file replaced
// meanwhile is let go and the new one opened, so the lock always guards the file at the path.
int open_locked(const std::filesystem::path& path, int flags, mode_t mode) {
    // Sixteen lost races end in EAGAIN rather than an endless loop; a failed open or flock returns
    // at once with its own errno.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        int locked = 0;
        do locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat held {}, at_path {};
        if (locked == 0 && ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &at_path) == 0 &&
            held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
            return fd;
        // close may change errno, so the flock failure is saved for the caller.
        const int e = errno;
        ::close(fd);
        if (locked != 0) {
            errno = e;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

Result<std::string> read_all(int fd, const std::string& shown) {
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(fmt::format("读取 {} 失败", shown), {os_error_text(errno)});
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int open_locked_for_append(const std::filesystem::path& history) {
    return open_locked(history, O_RDWR | O_APPEND | O_CREAT, 0600);
}

Result<PruneResult> prune(const std::filesystem::path& history, std::uint64_t keep_days, std::uint64_t now,
                          voxlet_core::fs::FileOps& ops) {
    const std::string shown = history.string();
    const int fd = open_locked(history, O_RDONLY, 0);
    if (fd < 0) {
        // No history yet means nothing to prune, and without O_CREAT the attempt leaves no empty
        // file behind.
        if (errno == ENOENT) return PruneResult{};
        return Error(fmt::format("打开 {} 失败", shown), {os_error_text(errno)});
    }
    Closer closer{fd};  // the lock goes with the descriptor, after the rename
    auto bytes = read_all(fd, shown);
    if (!bytes) return std::move(bytes).error();

    // Comparing in days first keeps keep_days * 86400 from overflowing and the cut from falling
    // below zero. With now = 864000 (day 10), 3 days give a cut of 604800; 20 days give span = now
    // and a cut of 0, which no unsigned ts is under.
    const std::uint64_t span = keep_days > now / 86400 ? now : keep_days * 86400;
    const std::uint64_t cut = now - span;
    PruneResult result;
    std::string kept;
    kept.reserve(bytes->size());
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Blank lines count as neither kept nor removed, and vanish only when some record is
        // removed too, since the file is otherwise left alone.
        if (voxlet_core::text::is_blank(line)) continue;
        if (auto r = parse_record(line); r && r->ts < cut) {
            ++result.removed;
            continue;
        }
        ++result.kept;
        kept.append(line);
        // A last line that had no newline gains one here.
        kept += '\n';
    }
    if (result.removed == 0) return result;
    if (auto written = voxlet_core::fs::write_atomically(history, kept, 0600, ops); !written)
        return std::move(written).error().context("清理历史记录失败");
    // The index would be ignored now, but it still holds the removed texts.
    const auto index = index_file_for(history);
    // The prune has already taken effect, so a failed unlink is logged and not returned.
    if (::unlink(index.c_str()) != 0 && errno != ENOENT)
        voxlet_core::log::err("[stats] 删除 {} 失败:{}", index.string(), os_error_text(errno));
    return result;
}

}  // namespace dictova::stats
