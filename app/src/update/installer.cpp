#include "update/installer.hpp"

#include "voxlet_core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dictova::update {

using voxlet_core::Error;

voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    // The new program must stay executable: it takes the old file's bits.
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return voxlet_core::fs::write_atomically(target, content, mode);
}

std::filesystem::path previous_program(const std::filesystem::path& program) {
    auto p = program;
    p += ".previous";
    return p;
}

voxlet_core::Result<void> keep_previous(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        if (errno == ENOENT) return voxlet_core::ok();
        return Error(std::string("读取 ") + program.string() + " 失败", {voxlet_core::fs::os_error_text(errno)});
    }
    auto bytes = voxlet_core::fs::read_file(program);
    if (!bytes) return std::move(bytes).error().context("读取 " + program.string() + " 失败");
    return voxlet_core::fs::write_atomically(previous_program(program), *bytes, st.st_mode & 07777);
}

bool user_can_replace(const std::filesystem::path& program) {
    const auto folder = program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path();
    return ::access(program.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

voxlet_core::Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("无法确定程序文件位置");
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    if (s.size() > deleted.size() && s.ends_with(deleted)) {
        // Unless a file of that very name is what runs, the suffix is the kernel's.
        struct stat self {
        }, named{};
        const bool named_so = ::stat("/proc/self/exe", &self) == 0 && ::stat(s.c_str(), &named) == 0 &&
                              self.st_dev == named.st_dev && self.st_ino == named.st_ino;
        if (!named_so) s.resize(s.size() - deleted.size());
    }
    return std::filesystem::path(s);
}

}  // namespace dictova::update
