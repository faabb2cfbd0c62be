#pragma once
// The stored settings (config.json and the credential store) and the effective configuration
// computed from them and the environment. Nothing is cached: every call reads afresh.

#include "config/raw_config.hpp"
#include "platform/credential_store.hpp"
#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/error.hpp"
#include "voxlet_core/masked.hpp"
#include "voxlet_core/polish.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::config {

// The effective configuration of one dictation.
struct AppConfig {
    voxlet_core::asr::AsrConfig asr;
    voxlet_core::polish::PolishConfig polish;
    bool launch_at_login = false;
    // Applied to the text of every dictation before it is delivered.
    std::vector<vocab::Replacement> replacements{};
    bool show_live_text = true;

    bool operator==(const AppConfig&) const = default;
};

// "AppConfig { asr: AsrConfig { … }, polish: PolishConfig { … }, launch_at_login: false }", the
// secrets masked by the nested types' own forms; in hosted mode (the AsrConfig has a token) the
// polish key is that token and is hidden whole.
std::string debug(const AppConfig& config);

inline constexpr std::string_view kMissingConfig =
    "缺少配置:要么在设置里填齐火山密钥(App Key/Access Key/Ark Key),要么输入邀请码";
inline constexpr std::string_view kDefaultModel = "doubao-seed-2-0-mini-260428";

// Direct mode's services; DICTOVA_ASR_ENDPOINT and DICTOVA_ARK_ENDPOINT (full URLs) replace them
// when set and non-blank. Hosted mode's come from the hosted base URL alone.
inline constexpr std::string_view kAsrEndpoint = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
inline constexpr std::string_view kArkEndpoint = "https://ark.cn-beijing.volces.com/api/v3/responses";

// ${XDG_CONFIG_HOME:-$HOME/.config}/com.corvane.dictova; nothing when neither is usable.
std::optional<std::filesystem::path> app_data_dir();

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

// The variable trimmed when set and non-blank, else `fallback`. The endpoint carries a key, so a
// clear-text URL (http://, ws://) to a host other than loopback fails, naming the variable.
voxlet_core::Result<std::string> endpoint_from_env(const char* name, std::string_view fallback);

// "DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY" and "ARK_API_KEY" as exported in ~/.zshrc.
voxlet_core::Result<std::map<std::string, std::string>> import_from_zshrc();
std::map<std::string, std::string> parse_zshrc(std::string_view text);

// The hosted service: https and its host, no trailing slash. The address stored in config.json
// (the settings page's "服务地址") replaces it, else DICTOVA_HOSTED_BASE_URL when set and non-blank
// — the stored value first, as for the keys and the token. It carries the account token, so clear
// text to a host other than loopback fails as in endpoint_from_env, naming where the address came from.
inline constexpr std::string_view kHostedBaseUrl = "https://dictova.corvane.com";
inline constexpr std::string_view kServiceUrlName = "服务地址";
struct HostedService {
    std::string url;
    // kServiceUrlName, "DICTOVA_HOSTED_BASE_URL" or "内置"
    std::string_view source;
};
voxlet_core::Result<HostedService> hosted_service();
voxlet_core::Result<std::string> hosted_base_url();
// `url` trimmed and without trailing slashes when it may carry the token: http:// or https://,
// clear text only to loopback. `name` says in the error where the address came from.
voxlet_core::Result<std::string> checked_hosted_base_url(std::string_view url, std::string_view name);

// The first non-blank of the stored value and the environment variable, untrimmed.
std::optional<std::string> resolve(const std::optional<std::string>& stored, const char* env_name);
// The invite token for the hosted service in use: the stored one unless another service issued it,
// else DICTOVA_TOKEN.
std::optional<std::string> hosted_token(const RawConfig& raw);

// The hold threshold the page accepts; beyond it the stored value is clamped.
inline constexpr std::uint32_t kMinHoldThresholdMs = 200;
inline constexpr std::uint32_t kMaxHoldThresholdMs = 3000;
inline constexpr std::uint32_t kDefaultHoldThresholdMs = 400;
// config.json's hold threshold, read afresh without the credential store (asked at each key release).
std::chrono::milliseconds hold_threshold();
std::chrono::milliseconds hold_threshold(const RawConfig& raw);
// config.json's chosen microphone, read the same way; empty for the system default.
std::string chosen_microphone();
// config.json's "lower other audio while recording", read the same way; off unless set.
bool duck_other_audio();

// Where a dictation takes its configuration from.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    // Direct mode when the three keys resolve (stored value, else environment), else hosted mode
    // when a token does; otherwise the error kMissingConfig.
    virtual voxlet_core::Result<AppConfig> load() const = 0;
};

// The stored settings: config.json in the data folder and the secrets in the credential store.
// One per process, so that its read-modify-write steps exclude each other.
class Settings final : public ConfigSource {
public:
    explicit Settings(platform::CredentialStore& store) : store_(store) {}

    voxlet_core::Result<AppConfig> load() const override;

    // config.json and the credential store together; nothing when there is no data directory.
    // An unreadable file counts as all-absent (a parse failure is logged), an unreachable store as
    // missing items.
    std::optional<RawConfig> read_raw() const;

    // Stores `config` as the whole new settings: the secrets in the credential store (absent ones
    // are deleted), the rest as config.json, replaced atomically with permission bits 0600.
    voxlet_core::Result<void> save(const RawConfig& config) const;

    // read_raw (all-absent when nothing), `change`, save — as one step: no other update or save
    // through this object runs in between. A secret whose lookup failed and that `change` leaves
    // as read is not touched in the store (nor moved out of config.json): a locked or broken
    // keyring never turns into a deletion. Answers the configuration as saved.
    voxlet_core::Result<RawConfig> update(const std::function<void(RawConfig&)>& change) const;

    // hosted_token() of what is stored.
    std::optional<std::string> invite_token() const;

private:
    struct Read {
        RawConfig raw;
        // kSecretFields entries whose lookup failed.
        std::array<bool, kSecretFields.size()> unreadable{};
    };
    std::optional<Read> read_tracked() const;
    // `before`: what update read; its unreadable fields that `config` leaves as read are skipped.
    voxlet_core::Result<void> save_unlocked(const RawConfig& config, const Read* before = nullptr) const;

    platform::CredentialStore& store_;
    // Serialises the app's own read-modify-write sequences (a settings save during an invite
    // redemption) so that neither undoes the other.
    mutable std::mutex mu_;
};

}  // namespace dictova::config

template <>
struct fmt::formatter<dictova::config::AppConfig> : voxlet_core::MaskedFormatter<dictova::config::AppConfig> {};
