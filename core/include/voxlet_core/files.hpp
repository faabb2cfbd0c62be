#pragma once
// Whole files: read at once, and replaced so that no half-written file is ever left behind (the new
// content goes to a fresh file beside the target and is renamed over it once complete and on disk).

#include "voxlet_core/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace voxlet_core::fs {

// The system calls a replacement makes, one virtual per call so that tests can fail any one.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int make_temp(char* path_template);  // mkostemp(…, O_CLOEXEC)
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

FileOps& system_file_ops();

// Replaces the file at `path` with `bytes` and permission bits `mode`. The folder must exist.
// A symbolic link at `path` is kept and the file it points to is replaced. On failure the old
// file is untouched and no temporary file is left; the error names the step ("创建/打开 {} 失败",
// "写入 {} 失败", "设置 {} 权限为 {mode} 失败", "替换 {} 失败") with the system's text as its cause.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                              FileOps& ops = system_file_ops());

// The whole file as bytes. On failure the error's message is the system's text, and `errnum` (when
// given) receives the errno value, so that a caller can treat a missing file (ENOENT) apart.
Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// "Permission denied (os error 13)": the text of an errno value as error causes show it.
std::string os_error_text(int errnum);

}  // namespace voxlet_core::fs
