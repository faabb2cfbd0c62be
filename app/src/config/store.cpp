/*
 * Reads and writes the stored settings and decides which of several sources supplies a value.
 * `read_tracked` lays the credential store's items over config.json and notes which lookups
 * failed; `save_unlocked` uses those notes to leave such items alone. `save` and `update` hold
 * `mu_` around this work, while reads take no lock. The free functions for the service address,
 * the hold threshold, the microphone and the audio lowering read config.json alone and do not
 * touch the credential store.
 */
#include "config/config.hpp"

#include "platform/paths.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/http.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace dictova::config {

using voxlet_core::Error;
using voxlet_core::Result;
namespace text = voxlet_core::text;

// The caller holds `mu_`. Secrets go to the credential store before the file is written, so a
// secret that still lives in the old config.json is not lost from it when the store refuses to
// take it.
Result<void> Settings::save_unlocked(const RawConfig& config, const Read* before) const {
    auto dir = app_data_dir();
    if (!dir) return Error("HOME 环境变量未设置,无法确定配置文件路径");

    RawConfig file = without_secrets(config);
    for (std::size_t i = 0; i < kSecretFields.size(); ++i) {
        const auto& f = kSecretFields[i];
        const auto& value = config.*f.member;
        // Say the keyring is locked and `update` changes only the microphone: the Ark key reads as
        // absent both before and after, so it is skipped, not deleted. A key newly typed in
        // differs from what was read and is stored as usual. With no `before`, as in `save`, this
        // never applies.
        if (before && before->unreadable[i] && value == before->raw.*f.member) {
            // What the store holds is unknown: leave it, and keep a copy that came from the file.
            file.*f.member = value;
            continue;
        }
        if (value) {
            if (auto r = store_.set(f.key, *value); !r)
                return std::move(r).context(fmt::format("无法把 {} 存入系统密钥环(Secret Service)", f.key));
        } else if (auto r = store_.remove(f.key); !r) {
            return std::move(r).context(fmt::format("无法从系统密钥环(Secret Service)删除 {}", f.key));
        }
    }

    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return Error(fmt::format("创建配置目录 {} 失败", dir->string()), {voxlet_core::fs::os_error_text(ec.value())});

    auto bytes = serialize_raw_config(file);
    if (!bytes) return std::move(bytes).error().context("序列化配置失败");

    return voxlet_core::fs::write_atomically(*dir / "config.json", *bytes);
}

std::optional<std::filesystem::path> app_data_dir() {
    auto base = platform::user_config_dir();
    if (!base) return std::nullopt;
    return *base / "com.corvane.dictova";
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    // A value that is not UTF-8 counts as unset. An empty value does not, so `resolve` and
    // `endpoint_from_env` test for blank text themselves.
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

namespace {

// Why `url` may not carry `secret`, when it would cross the network in clear text.
std::optional<Error> clear_text_refusal(std::string_view name, const std::string& url, std::string_view secret) {
    if (!voxlet_core::http::clear_text_beyond_loopback(url)) return std::nullopt;
    // Only the scheme is quoted, in lower case, and the suggestion adds an "s" to it: "WS" is
    // reported as ws and the message asks for wss.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error(
        fmt::format("{} 使用明文 {}://,会泄露{};只允许 {}s://(本机回环地址除外)", name, scheme, secret, scheme));
}

// config.json alone, without the credential store; all-absent when unreadable.
RawConfig file_settings() {
    // Unlike `read_tracked`, this logs nothing when the file does not parse; the caller simply
    // gets its default.
    const auto dir = app_data_dir();
    if (!dir) return {};
    auto bytes = voxlet_core::fs::read_file(*dir / "config.json");
    if (!bytes) return {};
    return parse_raw_config(*bytes).value_or(RawConfig{});
}

}  // namespace

Result<std::string> endpoint_from_env(const char* name, std::string_view fallback) {
    auto v = env_var(name);
    std::string url(v && text::non_blank(*v) ? text::trim(*v) : fallback);
    if (auto refused = clear_text_refusal(name, url, "密钥")) return std::move(*refused);
    return url;
}

Result<std::string> checked_hosted_base_url(std::string_view url, std::string_view name) {
    std::string base(text::trim(url));
    // Comes before the scheme test, so that a remote clear-text address is reported as a leak of
    // the token, not just as invalid.
    if (auto refused = clear_text_refusal(name, base, "邀请令牌")) return std::move(*refused);
    // This test is case-sensitive, and `websocket_base` relies on the lower-case prefix it
    // guarantees.
    if (!base.starts_with("https://") && !base.starts_with("http://"))
        return Error(fmt::format("无效的服务地址: {}", text::debug_quote(base)));
    while (base.ends_with('/')) base.pop_back();
    return base;
}

Result<HostedService> hosted_service() {
    // A stored address that is refused ends in an error and does not fall through to the
    // environment or the built-in address, so the user's choice is not silently replaced.
    const auto stored = file_settings().hosted_base_url;
    if (stored && text::non_blank(*stored)) {
        auto url = checked_hosted_base_url(*stored, kServiceUrlName);
        if (!url) return std::move(url).error();
        return HostedService{std::move(*url), kServiceUrlName};
    }
    if (auto env = env_var("DICTOVA_HOSTED_BASE_URL"); env && text::non_blank(*env)) {
        auto url = checked_hosted_base_url(*env, "DICTOVA_HOSTED_BASE_URL");
        if (!url) return std::move(url).error();
        return HostedService{std::move(*url), "DICTOVA_HOSTED_BASE_URL"};
    }
    return HostedService{std::string(kHostedBaseUrl), "内置"};
}

Result<std::string> hosted_base_url() {
    auto service = hosted_service();
    if (!service) return std::move(service).error();
    return std::move(service->url);
}

std::optional<std::string> resolve(const std::optional<std::string>& stored, const char* env_name) {
    // Blank counts as absent: a stored "  " gives way to the environment variable.
    if (stored && text::non_blank(*stored)) return stored;
    auto env = env_var(env_name);
    if (env && text::non_blank(*env)) return env;
    return std::nullopt;
}

std::chrono::milliseconds hold_threshold(const RawConfig& raw) {
    // An absent value gives 400 ms; a stored 50 becomes 200 and 5000 becomes 3000.
    const auto ms = std::clamp(raw.hold_threshold_ms.value_or(kDefaultHoldThresholdMs), kMinHoldThresholdMs,
                               kMaxHoldThresholdMs);
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds hold_threshold() { return hold_threshold(file_settings()); }

std::string chosen_microphone() { return file_settings().microphone.value_or(std::string()); }

bool duck_other_audio() { return file_settings().duck_other_audio.value_or(false); }

std::optional<RawConfig> Settings::read_raw() const {
    auto read = read_tracked();
    if (!read) return std::nullopt;
    return std::move(read->raw);
}

std::optional<Settings::Read> Settings::read_tracked() const {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;

    Read read;
    RawConfig& raw = read.raw;
    const auto path = *dir / "config.json";
    // A file that cannot be read is passed over without a message; only one that fails to parse is
    // logged.
    if (auto bytes = voxlet_core::fs::read_file(path)) {
        if (auto parsed = parse_raw_config(*bytes)) {
            raw = std::move(*parsed);
        } else {
            voxlet_core::log::err("[config] 解析 {} 失败,忽略此文件、回退环境变量:{:#}", path.string(), parsed.error());
        }
    }

    for (std::size_t i = 0; i < kSecretFields.size(); ++i) {
        // Three outcomes: a failed lookup marks the field unreadable and keeps the file's value, a
        // missing item keeps the file's value too, and a found item replaces it.
        auto item = store_.get(kSecretFields[i].key);
        if (!item) read.unreadable[i] = true;
        else if (*item) raw.*kSecretFields[i].member = std::move(**item);
    }
    return read;
}

Result<void> Settings::save(const RawConfig& config) const {
    std::lock_guard lk(mu_);
    // Without a `before`, an absent secret is removed from the store even if it could not have
    // been read.
    return save_unlocked(config);
}

// `change` runs with `mu_` held, and the mutex is not recursive, so it must not call `save` or
// `update` on this object.
Result<RawConfig> Settings::update(const std::function<void(RawConfig&)>& change) const {
    std::lock_guard lk(mu_);
    // The state as read is kept beside the changed copy so that `save_unlocked` can tell which
    // secrets `change` left alone.
    Read before = read_tracked().value_or(Read{});
    RawConfig raw = before.raw;
    change(raw);
    if (auto r = save_unlocked(raw, &before); !r) return std::move(r).error();
    return raw;
}

std::optional<std::string> Settings::invite_token() const { return hosted_token(read_raw().value_or(RawConfig{})); }

std::optional<std::string> hosted_token(const RawConfig& raw) {
    std::optional<std::string> stored = raw.invite_token;
    // A token with no recorded service is used as it is. Otherwise the recorded address must equal
    // the current one exactly; if it differs, or the current one is refused, the stored token is
    // dropped and only DICTOVA_TOKEN remains.
    if (stored && raw.invite_token_service) {
        auto base = hosted_base_url();
        if (!base || *base != *raw.invite_token_service) stored.reset();
    }
    return resolve(stored, "DICTOVA_TOKEN");
}

}  // namespace dictova::config
