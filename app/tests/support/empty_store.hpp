#pragma once
// A credential store that holds nothing and refuses nothing: settings then come from config.json
// and the environment alone.

#include "platform/credential_store.hpp"

namespace dictova::test_support {

class EmptyStore final : public platform::CredentialStore {
public:
    voxlet_core::Result<std::optional<std::string>> get(std::string_view) override {
        return std::optional<std::string>();
    }
    voxlet_core::Result<void> set(std::string_view, std::string_view) override { return voxlet_core::ok(); }
    voxlet_core::Result<void> remove(std::string_view) override { return voxlet_core::ok(); }
};

}  // namespace dictova::test_support
