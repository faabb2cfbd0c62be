/*
 * Gathers facts that show which user the surrounding session belongs to, as opposed to the user
 * this process runs as. `read_session_ownership` combines the effective uid, the uids left in the
 * environment by sudo and pkexec, and the owners of the session's files. A fact that cannot be
 * read stays empty and does not stop the others.
 */
#include "platform/xdg/session_user.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace dictova::platform::xdg {

namespace {

// The whole value must be a decimal number that fits: "1000" gives 1000, while "1000x", "-1" and
// an overflowing number give nothing.
std::optional<unsigned> uid_from_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    const std::string_view s(v);
    unsigned uid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return uid;
}

// `stat` follows symbolic links, so this is the owner of the target.
std::optional<unsigned> owner_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The socket file of the first "unix:path=…" entry of a D-Bus address ("" for none: an abstract
// socket or TCP has no file). Values are %-escaped.
std::string bus_socket_path(std::string_view address) {
    while (!address.empty()) {
        const auto semicolon = address.find(';');
        std::string_view entry = address.substr(0, semicolon);
        // `address` moves on before the entry is examined, so each `continue` still makes progress
        // and the loop ends.
        address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
        if (!entry.starts_with("unix:")) continue;
        entry.remove_prefix(5);
        while (!entry.empty()) {
            const auto comma = entry.find(',');
            const std::string_view pair = entry.substr(0, comma);
            entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
            if (!pair.starts_with("path=")) continue;
            std::string path;
            for (std::size_t i = 5; i < pair.size(); ++i) {
                // "%20" becomes 2 * 16 + 0 = 32, a space. A percent sign without two hex digits
                // after it is copied unchanged.
                if (pair[i] == '%' && i + 2 < pair.size() && hex_value(pair[i + 1]) >= 0 &&
                    hex_value(pair[i + 2]) >= 0) {
                    path += static_cast<char>(hex_value(pair[i + 1]) * 16 + hex_value(pair[i + 2]));
                    i += 2;
                } else {
                    path += pair[i];
                }
            }
            return path;
        }
    }
    return {};
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

SessionOwnership read_session_ownership() {
    SessionOwnership facts;
    facts.uid = ::geteuid();
    facts.sudo_uid = uid_from_env("SUDO_UID");
    facts.pkexec_uid = uid_from_env("PKEXEC_UID");
    const std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The runtime directory's "bus" is considered only when the address variable is unset. An
    // address that names no socket file leaves `bus_owner` empty.
    facts.bus_owner = owner_of(address ? bus_socket_path(address) : runtime.empty() ? "" : runtime + "/bus");
    facts.runtime_owner = owner_of(runtime);
    facts.xauthority_owner = owner_of(env_or_empty("XAUTHORITY"));
    return facts;
}

}  // namespace dictova::platform::xdg
