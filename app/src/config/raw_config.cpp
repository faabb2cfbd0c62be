/*
 * Converts between the text of config.json and `RawConfig`. Parsing is all or nothing: the first
 * field of a wrong type ends it with an error that names the field but not its value. Absent and
 * null both leave the optional empty, so that the code reading a setting can apply its own
 * default. Serialising writes only the fields that are present, so an absent field stays absent
 * through a round trip. The table `kSecretFields` drives both the parsing and the removal of
 * secrets.
 */
#include "config/raw_config.hpp"

#include "voxlet_core/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace dictova::config {

using voxlet_core::Error;
using voxlet_core::Result;

// The JSON library puts the input it read last after this marker, and that could be part of a key.
// A message without the marker comes back unchanged.
std::string redact_parse_error(std::string message) {
    auto at = message.find("; last read:");
    if (at != std::string::npos) message.resize(at);
    return message;
}

namespace {

// {"heard": text, "written": text, "match_case": optional boolean}
Result<vocab::Replacement> parse_replacement(const nlohmann::json& r) {
    // One message serves each malformed shape of a rule and quotes none of its texts.
    const auto bad = [] { return Error("字段 replacements 的规则应为 {\"heard\": 文字, \"written\": 文字}"); };
    if (!r.is_object()) return bad();
    const auto heard = r.find("heard"), written = r.find("written"), match_case = r.find("match_case");
    if (heard == r.end() || !heard->is_string() || written == r.end() || !written->is_string()) return bad();
    vocab::Replacement rule{heard->get<std::string>(), written->get<std::string>()};
    // Absent or null keeps the default of `match_case` in `Replacement`.
    if (match_case != r.end() && !match_case->is_null()) {
        if (!match_case->is_boolean()) return bad();
        rule.match_case = match_case->get<bool>();
    }
    return rule;
}

}  // namespace

Result<RawConfig> parse_raw_config(std::string_view bytes) {
    auto doc = voxlet_core::json::parse_strict(bytes);
    if (!doc) return Error(redact_parse_error(doc.error().message()));
    if (!doc->is_object()) return Error("顶层不是 JSON 对象");

    RawConfig out;
    // Secrets are read from the file too: saving leaves them there when the credential store could
    // not be read, and a file written by hand may hold them.
    for (const auto& f : kSecretFields) {
        auto it = doc->find(f.key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return Error(fmt::format("字段 {} 应为字符串", f.key));
        out.*f.member = it->get<std::string>();
    }
    // Each pair ties a JSON key to the member it fills, so another boolean setting needs a pair
    // here and a line in `serialize_raw_config`.
    for (auto [key, member] : {std::pair{"launch_at_login", &RawConfig::launch_at_login},
                               std::pair{"desktop_key_binding", &RawConfig::desktop_key_binding},
                               std::pair{"duck_other_audio", &RawConfig::duck_other_audio},
                               std::pair{"show_live_text", &RawConfig::show_live_text}}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_boolean()) return Error(fmt::format("字段 {} 应为布尔值", key));
        out.*member = it->get<bool>();
    }
    if (auto it = doc->find("history_keep_days"); it != doc->end() && !it->is_null()) {
        // The parser marks only integers without a minus sign as unsigned: 30 passes, while -1,
        // 1.5 and "30" are refused.
        if (!it->is_number_unsigned()) return Error("字段 history_keep_days 应为不小于 0 的整数");
        out.history_keep_days = it->get<std::uint64_t>();
    }
    if (auto it = doc->find("hold_threshold_ms"); it != doc->end() && !it->is_null()) {
        // The range is checked in 64 bits before narrowing; otherwise 4294967296 would turn into
        // 0. The type test comes first because `get` is meant for a number.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
            return Error("字段 hold_threshold_ms 应为非负整数(毫秒)");
        out.hold_threshold_ms = it->get<std::uint32_t>();
    }
    for (auto [key, member] : {std::pair{"microphone", &RawConfig::microphone},
                               std::pair{"hosted_base_url", &RawConfig::hosted_base_url},
                               std::pair{"invite_token_service", &RawConfig::invite_token_service}}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return Error(fmt::format("字段 {} 应为字符串", key));
        out.*member = it->get<std::string>();
    }
    if (auto it = doc->find("hotwords"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) return Error("字段 hotwords 应为字符串列表");
        // Created before the loop, so that an empty array gives a list that is present but empty,
        // which differs from an absent one.
        auto& words = out.hotwords.emplace();
        for (const auto& w : *it) {
            if (!w.is_string()) return Error("字段 hotwords 应为字符串列表");
            words.push_back(w.get<std::string>());
        }
    }
    if (auto it = doc->find("replacements"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) return Error("字段 replacements 应为规则列表");
        // A rule of the wrong shape rejects the whole file. A well-formed rule with unusable
        // content passes here and is skipped later by `Settings::load`.
        auto& rules = out.replacements.emplace();
        for (const auto& r : *it) {
            auto rule = parse_replacement(r);
            if (!rule) return std::move(rule).error();
            rules.push_back(std::move(*rule));
        }
    }
    return out;
}

Result<std::string> serialize_raw_config(const RawConfig& c) {
    // The ordered type keeps insertion order, so the sequence of the lines below is the order in
    // the file; the plain type would sort the keys.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (c.doubao_app_key) doc["doubao_app_key"] = *c.doubao_app_key;
    if (c.doubao_access_key) doc["doubao_access_key"] = *c.doubao_access_key;
    if (c.ark_api_key) doc["ark_api_key"] = *c.ark_api_key;
    if (c.launch_at_login) doc["launch_at_login"] = *c.launch_at_login;
    if (c.invite_token) doc["invite_token"] = *c.invite_token;
    if (c.desktop_key_binding) doc["desktop_key_binding"] = *c.desktop_key_binding;
    if (c.history_keep_days) doc["history_keep_days"] = *c.history_keep_days;
    if (c.hold_threshold_ms) doc["hold_threshold_ms"] = *c.hold_threshold_ms;
    if (c.microphone) doc["microphone"] = *c.microphone;
    if (c.duck_other_audio) doc["duck_other_audio"] = *c.duck_other_audio;
    if (c.hotwords) doc["hotwords"] = *c.hotwords;
    if (c.replacements) {
        // Assigning an array first makes an empty rule list come out as []; otherwise it would be
        // written as null and read back as absent.
        auto& rules = doc["replacements"] = nlohmann::ordered_json::array();
        for (const auto& r : *c.replacements)
            rules.push_back({{"heard", r.heard}, {"written", r.written}, {"match_case", r.match_case}});
    }
    if (c.show_live_text) doc["show_live_text"] = *c.show_live_text;
    if (c.hosted_base_url) doc["hosted_base_url"] = *c.hosted_base_url;
    if (c.invite_token_service) doc["invite_token_service"] = *c.invite_token_service;
    try {
        // The third argument keeps Chinese text as it is instead of escaping it. The strict
        // handler throws on invalid UTF-8, and the catch below turns that into an ordinary error.
        return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return Error(redact_parse_error(e.what()));
    }
}

// Takes its argument by value, so the caller's configuration keeps its secrets.
RawConfig without_secrets(RawConfig config) {
    for (const auto& f : kSecretFields) (config.*f.member).reset();
    return config;
}

}  // namespace dictova::config
