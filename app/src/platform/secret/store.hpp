#pragma once
// Secrets in the freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret.

#include "platform/credential_store.hpp"

namespace dictova::platform::secret {

class SecretServiceStore final : public CredentialStore {
public:
    voxlet_core::Result<std::optional<std::string>> get(std::string_view account) override;
    voxlet_core::Result<void> set(std::string_view account, std::string_view secret) override;
    voxlet_core::Result<void> remove(std::string_view account) override;
};

}  // namespace dictova::platform::secret
