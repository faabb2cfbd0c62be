/*
 * Binds and unbinds shortcuts in a running sway by sending it one text command per call.
 * sway_command checks the shortcut's parts and builds the line, and only a line it accepted
 * reaches run_command, which connects, sends, reads the reply and closes again. No connection or
 * other state is kept between calls, and SWAYSOCK is read anew each time.
 */
#include "platform/wayland/sway_ipc.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dictova::platform::wayland {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// An array and not a string literal, whose NUL would make sizeof 7 where the wire has 6 bytes.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;

// An empty string is refused too. With "_" as `extra`, "Scroll_Lock" passes and "a;b" does not.
// The unsigned parameter keeps isalnum defined for bytes above 127.
bool plain(std::string_view s, std::string_view extra) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A socket may take only part of the data, so it goes on from where the last write stopped; a
// timeout ends it with false.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const auto w = write(fd, data, n);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// False also when the peer closes before `n` bytes have come. With `n` 0 it succeeds without
// reading.
bool read_all(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const auto r = read(fd, data, n);
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One RUN_COMMAND round trip; the reply is one result per command.
Result<void> run_command(const std::string& command) {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return Error("没有 SWAYSOCK,连不上 sway");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its NUL, hence >=; the strcpy below relies on this check.
    if (std::strlen(path) >= sizeof addr.sun_path) return Error("SWAYSOCK 路径过长");
    std::strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("创建套接字失败");
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // Five seconds for each blocking call, not for the whole exchange, so a stuck sway ends in an
    // error instead of a hang.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return Error::format("连不上 sway 的 IPC 套接字 {}", path);
    }
    std::string message(kMagic, sizeof kMagic);
    // Payload length, then message type, in the machine's byte order. "unbindsym F9" has 12 bytes,
    // so the message is 6 + 8 + 12 = 26.
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(command.size()), kRunCommand};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message += command;
    if (!write_all(fd, message.data(), message.size())) return Error("向 sway 发送命令失败");
    char reply_header[sizeof kMagic + 8];
    if (!read_all(fd, reply_header, sizeof reply_header) || std::memcmp(reply_header, kMagic, sizeof kMagic) != 0) {
        return Error("sway 没有回答");
    }
    std::uint32_t size = 0;
    // Copied out because offset 6 is not aligned for a 32-bit read.
    std::memcpy(&size, reply_header + sizeof kMagic, sizeof size);
    // The length comes from the peer and is allocated at once, so it is capped at 1 MiB first.
    if (size > (1u << 20)) return Error("sway 的回答过长");
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return Error("sway 的回答不完整");
    // With exceptions off, bad JSON gives a discarded value, which the array check then turns into
    // an error.
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_array()) return Error("sway 的回答无法解析");
    for (const auto& result : reply) {
        if (!result.is_object() || !result.value("success", false)) {
            const std::string why = result.is_object() ? result.value("error", std::string("未知错误")) : "未知错误";
            return Error::format("sway 拒绝了命令:{}", why);
        }
    }
    return voxlet_core::ok();
}

}  // namespace

Result<std::string> sway_command(const Shortcut& shortcut, bool bind) {
    if (!plain(shortcut.key, "_")) return Error::format("按键名 \"{}\" 不能用于 sway 绑定", shortcut.key);
    if (!shortcut.program.starts_with('/') || !plain(shortcut.program, "/._+-")) {
        return Error::format(
            "程序路径 \"{}\" 含有 sway 或 shell 会另作解释的字符,无法安全地绑定;请在 sway 配置里手动绑定",
            shortcut.program);
    }
    if (!plain(shortcut.option, "-")) return Error::format("选项 \"{}\" 不能用于 sway 绑定", shortcut.option);
    // Needed in both forms, as sway tells a release binding from a press binding of the same key.
    const std::string flags = shortcut.on_release ? "--release " : "";
    if (!bind) return fmt::format("unbindsym {}{}", flags, shortcut.key);
    return fmt::format("bindsym {}{} exec {} {}", flags, shortcut.key, shortcut.program, shortcut.option);
}

// Connecting to a Unix socket needs write permission. This does not show that sway answers.
bool SwayShortcuts::available() {
    const char* path = std::getenv("SWAYSOCK");
    return path && *path && access(path, W_OK) == 0;
}

Result<void> SwayShortcuts::bind(const Shortcut& shortcut) {
    auto command = sway_command(shortcut, true);
    if (!command) return std::move(command).error();
    return run_command(*command);
}

Result<void> SwayShortcuts::unbind(const Shortcut& shortcut) {
    auto command = sway_command(shortcut, false);
    if (!command) return std::move(command).error();
    return run_command(*command);
}

}  // namespace dictova::platform::wayland
