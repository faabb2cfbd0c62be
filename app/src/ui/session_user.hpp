#pragma once
// Whose desktop the app was started in. Run as root inside a user's desktop session (through sudo,
// pkexec or a root shell in that session), it would keep its settings, history and secrets in
// root's folders and keyring, away from the user's, while it reaches the user's session bus and
// clipboard.

#include "platform/session_user.hpp"

#include <optional>
#include <string>

namespace dictova::ui {

// Why the app must not start here (lines for standard error), or nothing when it may: only root
// inside another user's session is refused; root in a session of its own (a CI machine, a
// container) may start.
std::optional<std::string> foreign_session_refusal(const platform::SessionOwnership& facts);

}  // namespace dictova::ui
