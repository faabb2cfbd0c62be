/*
 * Reads whole files into memory and replaces files so that the target name leads to the old or the
 * new contents, not to a half-written mix. A write goes to a temporary file beside the target,
 * which gets its mode, is synced and closed, and only then is renamed over the target. The
 * writer's steps on that file go through FileOps, while reading and the folder sync call the
 * system directly.
 */
#include "voxlet_core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace voxlet_core::fs {

int FileOps::make_temp(char* path_template) { return ::mkostemp(path_template, O_CLOEXEC); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

// Sets errnum, when given, on failure only; success leaves it as it was.
Result<std::string> read_file(const std::filesystem::path& path, int* errnum) {
    auto fail = [&](int e) -> Result<std::string> {
        if (errnum) *errnum = e;
        return Error(os_error_text(e));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string out;
    struct stat st {};
    // The size is only a hint for the allocation. The loop reads until read returns 0, so a file
    // that reports size 0 or grows meanwhile is still read to its end.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

Error step_error(std::string message, int errnum) { return Error(std::move(message), {os_error_text(errnum)}); }

// Makes the rename durable too; a folder that cannot be synced (some file systems) is no failure.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode, FileOps& ops) {
    const std::string shown = path.string();
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) target = resolved;
    }

    // Same folder as the target, so the rename stays on one file system.
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ops.make_temp(name.data());
    if (fd < 0) return step_error(fmt::format("创建/打开 {} 失败", shown), errno);
    temp.assign(name.data());

    // Every failure after creation ends here so that no temporary file stays behind. Once
    // ops.close was called, open must be false, because the descriptor number may already belong
    // to another file.
    auto abandon = [&](std::string message, int errnum, bool open) -> Result<void> {
        if (open) ops.close(fd);
        ops.unlink(temp.c_str());
        return step_error(std::move(message), errnum);
    };

    if (ops.fchmod(fd, mode) != 0) return abandon(fmt::format("设置 {} 权限为 {:04o} 失败", shown, mode), errno, true);
    // A write may take only part: of 10 bytes, a first write of 4 leaves done at 4 and offers the
    // other 6. A return of 0 counts as EIO, or the loop could spin forever.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(fmt::format("写入 {} 失败", shown), n < 0 ? errno : EIO, true);
        done += static_cast<std::size_t>(n);
    }
    // Syncing before the rename keeps a crash from leaving the target's name on data that never
    // reached the disk.
    if (ops.fsync(fd) != 0) return abandon(fmt::format("写入 {} 失败", shown), errno, true);
    if (ops.close(fd) != 0) return abandon(fmt::format("写入 {} 失败", shown), errno, false);
    if (ops.rename(temp.c_str(), target.c_str()) != 0) return abandon(fmt::format("替换 {} 失败", shown), errno, false);
    sync_folder(target.parent_path());
    return ok();
}

}  // namespace voxlet_core::fs
