#pragma once
// The stored settings, field by field, and the exact text of config.json.

#include "vocab/vocab.hpp"
#include "voxlet_core/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::config {

struct RawConfig {
    std::optional<std::string> doubao_app_key;
    std::optional<std::string> doubao_access_key;
    std::optional<std::string> ark_api_key;
    std::optional<bool> launch_at_login;
    std::optional<std::string> invite_token;
    // The user asked that the desktop itself bind the dictation key (where it lets programs do so).
    std::optional<bool> desktop_key_binding{};
    // How many days of history to keep; absent or 0 keeps everything.
    std::optional<std::uint64_t> history_keep_days{};
    // One word or phrase each, as the user wrote them.
    std::optional<std::vector<std::string>> hotwords{};
    std::optional<std::vector<vocab::Replacement>> replacements{};
    // How long the dictation key must be held for its release to end the recording.
    std::optional<std::uint32_t> hold_threshold_ms{};
    // The microphone to record from, by the sound server's stable name; absent: the system default.
    std::optional<std::string> microphone{};
    // Other programs' playback is lowered while a dictation records.
    std::optional<bool> duck_other_audio{};
    // The running transcript in the pill while the user speaks; absent means on.
    std::optional<bool> show_live_text{};
    // The hosted service's address (https://host, no trailing slash); absent: the built-in one.
    std::optional<std::string> hosted_base_url{};
    // The service address that issued the stored invite token: the token goes to no other.
    std::optional<std::string> invite_token_service{};

    bool operator==(const RawConfig&) const = default;
};

// The four fields kept in the credential store; the key doubles as the item's account name.
struct SecretField {
    std::string_view key;
    std::optional<std::string> RawConfig::*member;
};
inline constexpr std::array<SecretField, 4> kSecretFields = {{
    {"doubao_app_key", &RawConfig::doubao_app_key},
    {"doubao_access_key", &RawConfig::doubao_access_key},
    {"ark_api_key", &RawConfig::ark_api_key},
    {"invite_token", &RawConfig::invite_token},
}};

// Strict: one JSON object, no duplicate key, each known key of its type or null, unknown keys
// ignored. The error never quotes the file's content (it may hold secrets).
voxlet_core::Result<RawConfig> parse_raw_config(std::string_view bytes);

// Present fields in table order, two-space indented, UTF-8 as is, no final newline; "{}" when all
// are absent. Fails only on text that is not UTF-8.
voxlet_core::Result<std::string> serialize_raw_config(const RawConfig& config);

// The same configuration without its four secret fields.
RawConfig without_secrets(RawConfig config);

// A JSON parser's message without the "last read" excerpt of the input.
std::string redact_parse_error(std::string message);

}  // namespace dictova::config
