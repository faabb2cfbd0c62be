#pragma once
// The stored settings (config.json and the credential store) and the effective configuration
// computed from them and the environment. Nothing is cached: every call reads afresh.

#include "config/raw_config.hpp"
#include "voxlet_core/error.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dictova::config {

// ${XDG_CONFIG_HOME:-$HOME/.config}/com.corvane.dictova; nothing when neither is usable.
std::optional<std::filesystem::path> app_data_dir();

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// config.json and the credential store together; nothing when there is no data directory.
// An unreadable file counts as all-absent (a parse failure is logged), an unreachable store as
// missing items.
std::optional<RawConfig> read_raw_config();

// Stores `config` as the whole new settings: the secrets in the credential store (absent ones
// are deleted), the rest as config.json, replaced atomically with permission bits 0600.
voxlet_core::Result<void> save(const RawConfig& config);

// read_raw_config (all-absent when nothing), `change`, save — as one step: no other update or
// save of this process runs in between. Answers the configuration as saved.
voxlet_core::Result<RawConfig> update(const std::function<void(RawConfig&)>& change);

// "DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY" and "ARK_API_KEY" as exported in ~/.zshrc.
voxlet_core::Result<std::map<std::string, std::string>> import_from_zshrc();
std::map<std::string, std::string> parse_zshrc(std::string_view text);

// The stored invite_token if non-blank, else DICTOVA_TOKEN if non-blank.
std::optional<std::string> invite_token();

// The hosted service: https and its host, no path, no trailing slash. DICTOVA_HOSTED_BASE_URL
// replaces it when set and non-blank (self-hosting, tests).
inline constexpr std::string_view kHostedBaseUrl = "https://dictova.corvane.com";
std::string hosted_base_url();

// The first non-blank of the stored value and the environment variable, untrimmed.
std::optional<std::string> resolve(const std::optional<std::string>& stored, const char* env_name);

}  // namespace dictova::config
