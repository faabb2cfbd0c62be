#include "update/installer.hpp"

#include "voxlet_core/files.hpp"

#include <sys/stat.h>

namespace dictova::update {

using voxlet_core::Error;

voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    // The new program must stay executable: it takes the old file's bits.
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return voxlet_core::fs::write_atomically(target, content, mode);
}

voxlet_core::Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("无法确定程序文件位置");
    return p;
}

}  // namespace dictova::update
