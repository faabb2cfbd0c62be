#include "stats/stats.hpp"

#include "config/config.hpp"
#include "stats/history_index.hpp"
#include "stats/history_reader.hpp"
#include "stats/prune.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::fs::os_error_text;

namespace {

Error os_error(std::string message, int errnum) { return Error(std::move(message), {os_error_text(errnum)}); }

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

}  // namespace

std::optional<std::filesystem::path> history_file() {
    auto dir = config::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "history.jsonl";
}

Result<void> append(const Record& record) {
    auto path = history_file();
    if (!path) return Error("HOME 环境变量未设置,无法定位历史文件");
    const std::string shown = path->string();

    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return os_error(fmt::format("创建统计目录 {} 失败", path->parent_path().string()), ec.value());

    auto line = serialize_record(record);
    if (!line) return std::move(line).error().context("序列化统计记录失败");
    *line += '\n';

    // Read access too, to look at the last byte. Locked, so a prune rewriting the file either
    // sees this line or runs after it on the new file.
    int fd = open_locked_for_append(*path);
    if (fd < 0) return os_error(fmt::format("打开 {} 失败", shown), errno);
    Closer closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(fmt::format("读取 {} 元信息失败", shown), errno);
    // A last line cut short by a crash would swallow this record; start it on a line of its own.
    if (st.st_size > 0) {
        char last = 0;
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line->insert(line->begin(), '\n');
    }

    // One write of the whole line, so a reader never sees half a record.
    ssize_t n = ::write(fd, line->data(), line->size());
    if (n != static_cast<ssize_t>(line->size())) {
        int e = n < 0 ? errno : ENOSPC;
        // A short write (a full disk) leaves a partial line: take it back out. Should even that
        // fail, the next load reports the line and keeps the rest.
        if (n > 0) {
            [[maybe_unused]] int undone = ::ftruncate(fd, st.st_size);
        }
        return os_error(fmt::format("写入 {} 失败", shown), e);
    }
    if (::fchmod(fd, 0600) != 0) return os_error(fmt::format("设置 {} 权限为 0600 失败", shown), errno);
    return voxlet_core::ok();
}

std::vector<Record> load() {
    auto path = history_file();
    if (!path) {
        voxlet_core::log::err("[stats] HOME 环境变量未设置,按空历史处理");
        return {};
    }
    const std::string shown = path->string();
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) voxlet_core::log::err("[stats] 读取 {} 失败,按空历史处理:{}", shown, os_error_text(errno));
        return {};
    }
    Closer closer{fd};
    struct stat st {};
    ::fstat(fd, &st);

    HistoryReader reader(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            voxlet_core::log::err("[stats] 读取 {} 失败,按空历史处理:{}", shown, os_error_text(errno));
            return {};
        }
        const bool utf8 = n == 0 ? reader.finish() : reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        if (!utf8) {
            voxlet_core::log::err("[stats] 读取 {} 失败,按空历史处理:文件不是有效的 UTF-8 文本", shown);
            return {};
        }
        if (n == 0) break;
    }
    // Reported only now: a file that is not UTF-8 after all is reported as that alone.
    for (const auto& line : reader.bad_lines()) voxlet_core::log::err("{}", line);
    return std::move(reader.records());
}

Result<void> clear() {
    auto path = history_file();
    if (!path) return Error("HOME 环境变量未设置,无法定位历史文件");
    for (const auto& file : {*path, index_file_for(*path)}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return os_error(fmt::format("删除 {} 失败", file.string()), errno);
    }
    return voxlet_core::ok();
}

}  // namespace dictova::stats
