/*
 * Binds and unbinds a shortcut's key in the running sway by talking to its IPC socket. bind() and
 * unbind() have sway_command() turn the shortcut into command text, fetch sway's configuration to
 * see whether the user already has the key, then ask for the active binding mode and send the
 * command wrapped so that it lands in the default mode. These exchanges go through request(),
 * which opens a fresh connection and parses one JSON reply, so no state is kept between calls. The
 * two queries fall back to "not bound" and "default" on failure.
 */
#include "platform/wlroots/sway_ipc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace dictova::platform::wlroots {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetConfig = 9;
constexpr std::uint32_t kGetBindingState = 12;

// Empty strings are refused too, so a missing key or option can't leave a gap in the command text.
// The unsigned char matters: isalnum is undefined for negative values, which non-ASCII bytes are
// where char is signed.
bool plain(std::string_view s, std::string_view extra) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const auto w = write(fd, data, n);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const auto r = read(fd, data, n);
        // Zero means sway closed the connection before n bytes came, a failure just like an error
        // or the receive timeout.
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One request and its reply, parsed.
Result<nlohmann::json> request(std::uint32_t type, const std::string& payload) {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return Error("没有 SWAYSOCK,连不上 sway");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy below needs room for the terminating zero, hence >=: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 are refused.
    if (std::strlen(path) >= sizeof addr.sun_path) return Error("SWAYSOCK 路径过长");
    std::strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("创建套接字失败");
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // Five seconds for a single blocking send or receive, not for the whole exchange: a silent
    // sway makes read_all() fail instead of blocking the caller for good.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return Error::format("连不上 sway 的 IPC 套接字 {}", path);
    }
    std::string message(kMagic, sizeof kMagic);
    // After the magic come the payload length and the message type, in native byte order.
    // GET_CONFIG with no payload is 14 bytes: 6 of magic, length 0, type 9.
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message += payload;
    if (!write_all(fd, message.data(), message.size())) return Error("向 sway 发送命令失败");
    char reply_header[sizeof kMagic + 8];
    if (!read_all(fd, reply_header, sizeof reply_header) || std::memcmp(reply_header, kMagic, sizeof kMagic) != 0) {
        return Error("sway 没有回答");
    }
    std::uint32_t size = 0;
    // The length sits at offset 6, unaligned for a uint32_t, so it is copied out rather than read
    // through a cast pointer.
    std::memcpy(&size, reply_header + sizeof kMagic, sizeof size);
    // The length comes from the peer, so it is capped at 4 MiB (4194304 bytes) before that much
    // memory is allocated.
    if (size > (4u << 20)) return Error("sway 的回答过长");
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return Error("sway 的回答不完整");
    auto reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) return Error("sway 的回答无法解析");
    return reply;
}

// One RUN_COMMAND round trip; the reply is one result per command.
Result<void> run_command(const std::string& command) {
    auto reply = request(kRunCommand, command);
    if (!reply) return std::move(reply).error();
    if (!reply->is_array()) return Error("sway 的回答无法解析");
    // Commands joined by semicolons yield several results, so a bind wrapped in two mode switches
    // succeeds only if all of them did; the first refusal is the one reported.
    for (const auto& result : *reply) {
        if (!result.is_object() || !result.value("success", false)) {
            const std::string why = result.is_object() ? result.value("error", std::string("未知错误")) : "未知错误";
            return Error::format("sway 拒绝了命令:{}", why);
        }
    }
    return voxlet_core::ok();
}

// The binding mode active now ("default" where sway does not say).
std::string current_mode() {
    auto reply = request(kGetBindingState, "");
    if (!reply || !reply->is_object()) return "default";
    return reply->value("name", std::string("default"));
}

// Whether sway's configuration binds `key` in the default mode (false when sway does not say).
bool user_binds(std::string_view key) {
    auto config = request(kGetConfig, "");
    return config && config->is_object() && configuration_binds(config->value("config", std::string()), key);
}

// Runs a binding command in the default mode, whichever mode the user is in.
Result<void> run_in_default_mode(const std::string& command) { return run_command(in_default_mode(command, current_mode())); }

}  // namespace

Result<std::string> sway_command(const Shortcut& shortcut, bool bind) {
    if (!plain(shortcut.key, "_")) return Error::format("按键名 \"{}\" 不能用于 sway 绑定", shortcut.key);
    if (!shortcut.program.starts_with('/') || !plain(shortcut.program, "/._+-")) {
        return Error::format(
            "程序路径 \"{}\" 含有 sway 或 shell 会另作解释的字符,无法安全地绑定;请在 sway 配置里手动绑定",
            shortcut.program);
    }
    const auto& release = shortcut.release_option;
    if (!plain(shortcut.option, "-")) return Error::format("选项 \"{}\" 不能用于 sway 绑定", shortcut.option);
    if (!release.empty() && !plain(release, "-")) return Error::format("选项 \"{}\" 不能用于 sway 绑定", release);
    // A release option means two bindings on one key: F9 with --start and --stop gives "bindsym
    // --no-repeat F9 exec /p --start; bindsym --release F9 exec /p --stop" for program /p.
    // on_release plays no part here.
    if (!release.empty()) {
        // Both edges: the press must not repeat while the key is held, or each repeat would be a
        // new press.
        if (!bind) return fmt::format("unbindsym {0}; unbindsym --release {0}", shortcut.key);
        return fmt::format("bindsym --no-repeat {0} exec {1} {2}; bindsym --release {0} exec {1} {3}", shortcut.key,
                           shortcut.program, shortcut.option, release);
    }
    // The unbind carries the same --release flag as the bind, so that it names the binding that
    // was made.
    const std::string flags = shortcut.on_release ? "--release " : "";
    if (!bind) return fmt::format("unbindsym {}{}", flags, shortcut.key);
    return fmt::format("bindsym {}{} exec {} {}", flags, shortcut.key, shortcut.program, shortcut.option);
}

bool SwayShortcuts::available() {
    const char* path = std::getenv("SWAYSOCK");
    return path && *path && access(path, W_OK) == 0;
}

Result<void> SwayShortcuts::bind(const Shortcut& shortcut) {
    auto command = sway_command(shortcut, true);
    if (!command) return std::move(command).error();
    // A key the user's configuration binds stays theirs: replacing it would lose it at the unbind.
    if (user_binds(shortcut.key)) return Error::format("sway 配置里已有 {} 的绑定,Dictova 不占用它", shortcut.key);
    return run_in_default_mode(*command);
}

Result<void> SwayShortcuts::unbind(const Shortcut& shortcut) {
    auto command = sway_command(shortcut, false);
    if (!command) return std::move(command).error();
    // Only what Dictova bound, where it bound it: a key the configuration binds was never taken.
    if (user_binds(shortcut.key)) return voxlet_core::ok();
    return run_in_default_mode(*command);
}

std::string in_default_mode(const std::string& command, std::string_view mode) {
    if (mode == "default") return command;
    // Mode names are quoted as sway reads them; a name with a quote cannot be switched back to.
    if (mode.find('"') != std::string_view::npos || mode.find('\\') != std::string_view::npos) return command;
    // In mode resize, "unbindsym F9" becomes: mode default; unbindsym F9; mode "resize". The last
    // part puts the user back where they were.
    return fmt::format("mode default; {}; mode \"{}\"", command, mode);
}

// Walks the text line by line and counts braces, so that bindings inside a mode block are passed
// over. For mode "resize" { at depth 0, mode_depth becomes 1 and depth 1; a bindsym Escape inside
// is ignored; the closing brace finds depth equal to mode_depth, resets it to -1 and brings depth
// back to 0.
bool configuration_binds(std::string_view config, std::string_view key) {
    int depth = 0;
    int mode_depth = -1;  // the depth inside a `mode` block, while in one
    std::size_t start = 0;
    while (start < config.size()) {
        auto end = config.find('\n', start);
        if (end == std::string_view::npos) end = config.size();
        std::string_view line = config.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        // Words of the line; flags (--release, --no-warn…) before the key are skipped.
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at < line.size();) {
            const auto next = line.find_first_of(" \t", at);
            const auto word = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
            if (!word.empty()) words.push_back(word);
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
        const bool opens = line.back() == '{';
        if (opens && !words.empty() && words.front() == "mode" && mode_depth < 0) mode_depth = depth + 1;
        if (mode_depth < 0 && !words.empty() && (words.front() == "bindsym" || words.front() == "bindcode")) {
            std::size_t i = 1;
            while (i < words.size() && words[i].starts_with("--")) ++i;
            // The whole word must equal key, so Mod4+F9 does not count as F9. A bindcode line
            // never matches, as it names a key by number.
            if (i < words.size() && words.front() == "bindsym" && words[i] == key) return true;
        }
        if (opens) ++depth;
        if (line.front() == '}') {
            // Compared before depth goes down, so the end of a block nested inside the mode
            // doesn't end the mode early.
            if (depth == mode_depth) mode_depth = -1;
            depth = std::max(depth - 1, 0);
        }
    }
    return false;
}

}  // namespace dictova::platform::wlroots
