/*
 * Decides from already gathered user ids whether a root process sits in another user's desktop
 * session, and words the refusal in Chinese and English.
 */
#include "ui/session_user.hpp"

#include <fmt/format.h>

#include <utility>

namespace dictova::ui {

std::optional<std::string> foreign_session_refusal(const platform::SessionOwnership& facts) {
    if (facts.uid != 0) return std::nullopt;
    // In the order they are most telling: who ran the elevation, else whose session this is.
    const std::pair<const std::optional<unsigned>&, const char*> clues[] = {
        {facts.sudo_uid, "用 sudo 启动"},
        {facts.pkexec_uid, "用 pkexec 启动"},
        {facts.bus_owner, "会话总线属于该用户"},
        {facts.runtime_owner, "XDG_RUNTIME_DIR 属于该用户"},
        {facts.xauthority_owner, "XAUTHORITY 属于该用户"},
    };
    for (const auto& [user, how] : clues) {
        // A clue that is absent or names root settles nothing, so the next is tried: with sudo_uid
        // 0 and bus_owner 1000, the refusal names user 1000 and the session bus.
        if (!user || *user == 0) continue;
        return fmt::format(
            "Dictova 不能以 root 身份在用户 {0} 的桌面会话里运行({1}):设置、历史和密钥会存到 root 名下,"
            "而不是你的。请以你自己的身份启动 dictova,不要用 sudo 或 pkexec。\n"
            "Dictova must not run as root inside the desktop session of user {0}: its settings, history and "
            "secrets would go to root's account instead of yours. Start dictova as yourself, without sudo or "
            "pkexec.",
            *user, how);
    }
    // Root with no clue to another user may start.
    return std::nullopt;
}

}  // namespace dictova::ui
