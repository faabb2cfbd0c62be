/*
 * Reads, checks and stores the hotwords and replacement rules, and measures how much of the token
 * limit the hotwords use. Page arguments are first turned into typed lists; a save then checks
 * both lists before it writes either, and answers the checked lists, not the ones it was given.
 * The JSON form carries the usage figures beside the lists, from the same function that measures a
 * list sent by the page.
 */
#include "commands/vocab.hpp"

#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/log.hpp"

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

Vocabulary get_vocabulary(const config::Settings& settings) {
    const auto raw = settings.read_raw().value_or(config::RawConfig{});
    // Hotwords are normalised on reading as well, so the page gets the normalised form whatever
    // the stored list looks like; the rules are returned as stored.
    return {vocab::normalize_hotwords(raw.hotwords.value_or(std::vector<std::string>{})),
            raw.replacements.value_or(std::vector<vocab::Replacement>{})};
}

Result<Vocabulary> set_vocabulary(const config::Settings& settings, const Vocabulary& wanted) {
    log::out("[commands] set_vocabulary 被调用({} 个热词,{} 条替换规则)", wanted.hotwords.size(),
             wanted.replacements.size());
    auto hotwords = vocab::checked_hotwords(wanted.hotwords);
    if (!hotwords) return std::move(hotwords).error();
    // Checked before the update starts, so one bad rule also leaves the stored hotwords as they
    // were.
    auto rules = vocab::checked_replacements(wanted.replacements);
    if (!rules) return std::move(rules).error();
    auto saved = settings.update([&](config::RawConfig& raw) {
        raw.hotwords = *hotwords;
        raw.replacements = *rules;
    });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
    return Vocabulary{std::move(*hotwords), std::move(*rules)};
}

Result<std::vector<std::string>> hotwords_from_args(const nlohmann::json& args) {
    std::vector<std::string> words;
    for (const auto& w : args.at("hotwords")) {
        // One element of another type refuses the whole list; nothing is skipped silently.
        if (!w.is_string()) return Error("参数 hotwords 应为文本列表");
        words.push_back(w.get<std::string>());
    }
    return words;
}

Result<Vocabulary> vocabulary_from_args(const nlohmann::json& args) {
    auto hotwords = hotwords_from_args(args);
    if (!hotwords) return std::move(hotwords).error();
    Vocabulary v{std::move(*hotwords), {}};
    for (const auto& r : args.at("replacements")) {
        // An element that is not an object gives end() for all three lookups, so the test below
        // refuses it in the same way as an object without the keys.
        const auto heard = r.is_object() ? r.find("heard") : r.end();
        const auto written = r.is_object() ? r.find("written") : r.end();
        const auto match_case = r.is_object() ? r.find("matchCase") : r.end();
        if (heard == r.end() || !heard->is_string() || written == r.end() || !written->is_string() ||
            (match_case != r.end() && !match_case->is_boolean()))
            return Error("参数 replacements 应为 {heard, written, matchCase} 的列表");
        // matchCase may be left out and then counts as false: {"heard": "a", "written": "b"} is
        // accepted, while a matchCase of "yes" has been refused above.
        v.replacements.push_back(
            {heard->get<std::string>(), written->get<std::string>(), match_case != r.end() && match_case->get<bool>()});
    }
    return v;
}

Json hotword_usage(const std::vector<std::string>& hotwords) {
    // Counts the normalised words, so the figure matches the form in which get_vocabulary returns
    // them.
    return Json{{"tokens_used", voxlet_core::asr::hotword_tokens(vocab::normalize_hotwords(hotwords))},
                {"token_limit", voxlet_core::asr::kHotwordTokenLimit}};
}

Json to_json(const Vocabulary& v) {
    Json rules = Json::array();
    for (const auto& r : v.replacements)
        rules.push_back({{"heard", r.heard}, {"written", r.written}, {"match_case", r.match_case}});
    Json out = {{"hotwords", v.hotwords}, {"replacements", std::move(rules)}};
    // Kept in a local: the loop would otherwise walk a temporary that is already gone.
    const Json usage = hotword_usage(v.hotwords);
    // Adds the usage keys after the two lists; the ordered JSON type keeps that insertion order in
    // the answer.
    for (const auto& [key, value] : usage.items()) out[key] = value;
    return out;
}

}  // namespace dictova::commands
