#pragma once
// The desktop's store for secrets: one item per account name, all under the application's own
// service name.

#include "voxlet_core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dictova::platform {

inline constexpr std::string_view kCredentialService = "com.corvane.dictova";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when there is no such item; an error when the store cannot be reached or refuses.
    virtual voxlet_core::Result<std::optional<std::string>> get(std::string_view account) = 0;
    // Leaves exactly one item for the account, holding `secret`: any other item with the same
    // service and account (another tool's too) goes.
    virtual voxlet_core::Result<void> set(std::string_view account, std::string_view secret) = 0;
    // A missing item is no error.
    virtual voxlet_core::Result<void> remove(std::string_view account) = 0;
};

}  // namespace dictova::platform
