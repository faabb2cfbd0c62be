#include "update/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dictova::update {
namespace {

using voxlet_core::Error;

Error sys_error(const char* what) { return Error(std::strerror(errno)).context(what); }

class TempFile {
public:
    explicit TempFile(std::string path_template) : path_(std::move(path_template)) {
        fd_ = ::mkstemp(path_.data());
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

voxlet_core::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    struct stat st {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    TempFile tmp((dir / ("." + target.filename().string() + ".update-XXXXXX")).string());
    if (tmp.fd() < 0) return sys_error("无法在安装目录创建临时文件");

    for (std::size_t done = 0; done < content.size();) {
        auto n = ::write(tmp.fd(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error("写入新版本失败");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(tmp.fd(), mode) != 0) return sys_error("设置新版本权限失败");
    if (::fsync(tmp.fd()) != 0) return sys_error("写入新版本失败");
    if (!tmp.close()) return sys_error("写入新版本失败");
    if (::rename(tmp.path().c_str(), target.c_str()) != 0) return sys_error("替换程序文件失败");
    tmp.keep();
    // The rename itself reaches the disk with the directory.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

voxlet_core::Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("无法确定程序文件位置");
    return p;
}

}  // namespace dictova::update
