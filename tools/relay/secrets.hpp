#pragma once
// Invite codes and bearer tokens never reach the database: only their HMAC-SHA-256 under the
// operator's secret, which lives outside it (DICTOVA_RELAY_SECRET or a file). A code or token is
// looked up by that hash; what is shown of a code is its masked form.

#include "voxlet_core/error.hpp"

#include <string>
#include <string_view>

namespace dictova::relay {

class Secret {
public:
    // At least 16 bytes: a short secret would let a stolen database be searched for codes.
    static voxlet_core::Result<Secret> from(std::string key);
    // DICTOVA_RELAY_SECRET, or the first line of `file` when given.
    static voxlet_core::Result<Secret> load(const std::string& file);

    // Hex HMAC-SHA-256 of the purpose and the value; a code and a token never share a hash.
    std::string code_hash(std::string_view code) const;
    std::string token_hash(std::string_view token) const;

private:
    explicit Secret(std::string key) : key_(std::move(key)) {}
    std::string hmac(std::string_view purpose, std::string_view value) const;
    std::string key_;
};

// "DV-XXXX-XXXX" from an alphabet of 31 characters without look-alikes (no 0/O, 1/I/L): 8 random
// characters, about 39.6 bits.
std::string new_invite_code();
// 32 random bytes as unpadded base64url after "dvt_": 256 bits.
std::string new_token();
// A random id for accounts and sessions: 16 hex digits.
std::string new_id();

// What is shown of a code: its prefix and last two characters, "DV-****-**7K".
std::string mask_code(std::string_view code);

// As the app sends it: trimmed and upper-cased (ASCII; codes have no other letters).
std::string normalise_code(std::string_view code);

}  // namespace dictova::relay
