#pragma once
// The desktop's Secret Service and the stored settings over it, for tests that run against a real
// keyring (tests/env/with-keyring.sh) or a session without one.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/secret/store.hpp"
#include "platform/xdg/autostart.hpp"
#include "platform/xdg/keyboard_settings.hpp"

#include <vector>

namespace dictova::test_support {

inline platform::CredentialStore& keyring() {
    static platform::secret::SecretServiceStore store;
    return store;
}

inline const config::Settings& settings() {
    static const config::Settings s(keyring());
    return s;
}

// The page command table as the app builds it, over the keyring.
inline const std::vector<commands::Command>& command_table() {
    static platform::xdg::XdgAutostart autostart("/opt/dictova/dictova");
    static platform::xdg::KeyboardSettingsOpener opener;
    static const auto table = commands::make_table({settings(), autostart, opener});
    return table;
}

}  // namespace dictova::test_support
