#include "config/raw_config.hpp"

#include "voxlet_core/json.hpp"

#include <nlohmann/json.hpp>

namespace dictova::config {

using voxlet_core::Error;
using voxlet_core::Result;

std::string redact_parse_error(std::string message) {
    auto at = message.find("; last read:");
    if (at != std::string::npos) message.resize(at);
    return message;
}

Result<RawConfig> parse_raw_config(std::string_view bytes) {
    auto doc = voxlet_core::json::parse_strict(bytes);
    if (!doc) return Error(redact_parse_error(doc.error().message()));
    if (!doc->is_object()) return Error("顶层不是 JSON 对象");

    RawConfig out;
    for (const auto& f : kSecretFields) {
        auto it = doc->find(f.key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return Error(fmt::format("字段 {} 应为字符串", f.key));
        out.*f.member = it->get<std::string>();
    }
    for (auto [key, member] : {std::pair{"launch_at_login", &RawConfig::launch_at_login},
                               std::pair{"desktop_key_binding", &RawConfig::desktop_key_binding},
                               std::pair{"show_live_text", &RawConfig::show_live_text}}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_boolean()) return Error(fmt::format("字段 {} 应为布尔值", key));
        out.*member = it->get<bool>();
    }
    return out;
}

Result<std::string> serialize_raw_config(const RawConfig& c) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (c.doubao_app_key) doc["doubao_app_key"] = *c.doubao_app_key;
    if (c.doubao_access_key) doc["doubao_access_key"] = *c.doubao_access_key;
    if (c.ark_api_key) doc["ark_api_key"] = *c.ark_api_key;
    if (c.launch_at_login) doc["launch_at_login"] = *c.launch_at_login;
    if (c.invite_token) doc["invite_token"] = *c.invite_token;
    if (c.desktop_key_binding) doc["desktop_key_binding"] = *c.desktop_key_binding;
    if (c.show_live_text) doc["show_live_text"] = *c.show_live_text;
    try {
        return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return Error(redact_parse_error(e.what()));
    }
}

RawConfig without_secrets(RawConfig config) {
    for (const auto& f : kSecretFields) (config.*f.member).reset();
    return config;
}

}  // namespace dictova::config
