/*
 * Computes the configuration for one dictation from the stored settings and the environment.
 * `Settings::load` reads both afresh, fills in what the two modes share, then tries direct mode
 * and after it hosted mode. The order decides which service gets the audio: a token is used only
 * when the three keys are not complete. A refused service address ends the load with its error
 * instead of trying the next mode.
 */
#include "config/config.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

namespace dictova::config {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// https://host → wss://host, http://host → ws://host (a self-hosted relay without TLS).
std::string websocket_base(const std::string& base) {
    if (base.starts_with("https://")) return "wss://" + base.substr(8);
    if (base.starts_with("http://")) return "ws://" + base.substr(7);
    return base;
}

// What fits the service's limit; a hand-edited file that holds more loses its tail, said once per load.
std::vector<std::string> hotwords_to_send(const RawConfig& raw) {
    if (!raw.hotwords) return {};
    auto fitting = vocab::fitting_hotwords(*raw.hotwords);
    // Compared with the normalised list, not the raw one, so entries that normalising itself
    // removes do not count as cut off.
    if (const auto all = vocab::normalize_hotwords(*raw.hotwords).size(); fitting.size() < all)
        voxlet_core::log::err("[config] 热词超出识别服务的上限,只发送前 {} 个(共 {} 个)", fitting.size(), all);
    return fitting;
}

}  // namespace

std::string debug(const AppConfig& c) {
    auto polish = c.polish;
    // Works on a copy. A token in the ASR part is enough to hide the polish key whole, even when
    // the flag was not set.
    polish.key_is_token = polish.key_is_token || c.asr.token.has_value();
    return fmt::format("AppConfig {{ asr: {}, polish: {}, launch_at_login: {} }}", c.asr, polish, c.launch_at_login);
}

Result<AppConfig> Settings::load() const {
    // Without a data directory the settings count as absent, so the environment alone can still
    // configure a dictation.
    const RawConfig raw = read_raw().value_or(RawConfig{});
    auto app_key = resolve(raw.doubao_app_key, "DOUBAO_APP_KEY");
    auto access_key = resolve(raw.doubao_access_key, "DOUBAO_ACCESS_KEY");
    auto ark_key = resolve(raw.ark_api_key, "ARK_API_KEY");
    auto token = hosted_token(raw);

    AppConfig c;
    // A hand-edited rule the page would refuse is skipped, not the whole list.
    for (const auto& rule : raw.replacements.value_or(std::vector<vocab::Replacement>{}))
        if (auto checked = vocab::checked_replacements({&rule, 1})) c.replacements.push_back(checked->front());
    const auto hotwords = hotwords_to_send(raw);
    c.polish.terms = hotwords;
    c.polish.model = env_var("ARK_MODEL").value_or(std::string(kDefaultModel));
    c.launch_at_login = raw.launch_at_login.value_or(false);
    c.show_live_text = raw.show_live_text.value_or(true);
    // Two keys out of three are not enough: the load then goes on to the token.
    if (app_key && access_key && ark_key) {
        auto asr_endpoint = endpoint_from_env("DICTOVA_ASR_ENDPOINT", kAsrEndpoint);
        if (!asr_endpoint) return std::move(asr_endpoint).error();
        auto ark_endpoint = endpoint_from_env("DICTOVA_ARK_ENDPOINT", kArkEndpoint);
        if (!ark_endpoint) return std::move(ark_endpoint).error();
        c.asr = {*app_key, *access_key, "volc.seedasr.sauc.duration", std::move(*asr_endpoint), std::nullopt, hotwords};
        c.polish.api_key = *ark_key;
        c.polish.endpoint = std::move(*ark_endpoint);
        c.polish.timeout = std::chrono::seconds(8);
        return c;
    }
    if (token) {
        auto base = hosted_base_url();
        if (!base) return std::move(base).error();
        // The base address has no trailing slash, so appending the path gives exactly one. The key
        // fields stay empty because the token takes their place.
        c.asr = {"", "", "", websocket_base(*base) + "/v1/asr", *token, hotwords};
        c.polish.api_key = *token;
        c.polish.key_is_token = true;
        c.polish.endpoint = *base + "/v1/polish";
        c.polish.timeout = std::chrono::seconds(15);
        return c;
    }
    return Error(std::string(kMissingConfig));
}

}  // namespace dictova::config
