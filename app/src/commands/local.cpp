/*
 * Reads and changes the stored keys, gathers the statistics and turns both into JSON for the
 * pages. Keys are answered as masked previews, and on the way in a blank value keeps the stored
 * key. Configuration changes run inside settings.update, and the answer is built from the
 * configuration it returns, so the page sees what was saved. Statistics come from the history
 * index: light points for the chart and a limited number of full records.
 */
#include "commands/local.hpp"

#include "config/config.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <algorithm>
#include <chrono>

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;
namespace text = voxlet_core::text;

// The `configured` flag follows config::resolve, which gets both the stored value and a variable
// name, so it need not mirror what is stored.
MaskedField mask_field(const std::optional<std::string>& stored, const char* env_name) {
    auto value = config::resolve(stored, env_name);
    if (!value) return {};
    return {true, text::secret_preview(*value)};
}

// Blank means "leave as it is": the page receives only a masked preview and cannot send the real
// key back. This path can therefore replace a key but not erase one.
std::optional<std::string> merge_field(const std::optional<std::string>& stored, std::string_view incoming) {
    if (text::non_blank(incoming)) return std::string(incoming);
    return stored;
}

MaskedConfig masked_config(const config::RawConfig& raw) {
    return {
        mask_field(raw.doubao_app_key, "DOUBAO_APP_KEY"),
        mask_field(raw.doubao_access_key, "DOUBAO_ACCESS_KEY"),
        mask_field(raw.ark_api_key, "ARK_API_KEY"),
        raw.launch_at_login.value_or(false),
    };
}

MaskedConfig get_config(const config::Settings& settings) {
    log::out("[commands] get_config 被调用");
    // A configuration that cannot be read is shown as an empty one, not reported as an error.
    return masked_config(settings.read_raw().value_or(config::RawConfig{}));
}

Result<MaskedConfig> set_config(const config::Settings& settings, platform::Autostart& autostart,
                                std::string_view doubao_app_key, std::string_view doubao_access_key,
                                std::string_view ark_api_key, bool launch_at_login) {
    // Logs whether each key is non-blank, never its text.
    log::out("[commands] set_config 被调用(app_key非空={} access_key非空={} ark_key非空={} launch_at_login={})",
             text::non_blank(doubao_app_key), text::non_blank(doubao_access_key), text::non_blank(ark_api_key),
             launch_at_login);
    // Merging happens inside the update, so a blank field falls back to the configuration being
    // changed and not to an earlier read.
    auto saved = settings.update([&](config::RawConfig& raw) {
        raw.doubao_app_key = merge_field(raw.doubao_app_key, doubao_app_key);
        raw.doubao_access_key = merge_field(raw.doubao_access_key, doubao_access_key);
        raw.ark_api_key = merge_field(raw.ark_api_key, ark_api_key);
        raw.launch_at_login = launch_at_login;
    });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));

    // Kept in line on every successful save, changed or not; config.json stands either way.
    auto synced = launch_at_login ? autostart.enable() : autostart.disable();
    if (!synced) log::err("[commands] 同步开机自启状态失败(config.json 已保存,不受影响):{:#}", synced.error());
    return masked_config(*saved);
}

Result<MaskedConfig> import_zshrc(const config::Settings& settings) {
    log::out("[commands] import_zshrc 被调用");
    auto found = config::import_from_zshrc();
    if (!found) return Error(fmt::format("导入 ~/.zshrc 失败:{:#}", found.error()));
    log::out("[commands] 从 ~/.zshrc 找到 {} 个目标密钥字段", found->size());

    // Names other than these three are ignored. If one came twice, its last non-blank value would
    // win. Finding no keys is not an error: the update then alters no field and the current state
    // is answered.
    auto saved = settings.update([&](config::RawConfig& raw) {
        for (const auto& [name, value] : *found) {
            if (name == "DOUBAO_APP_KEY") raw.doubao_app_key = merge_field(raw.doubao_app_key, value);
            if (name == "DOUBAO_ACCESS_KEY") raw.doubao_access_key = merge_field(raw.doubao_access_key, value);
            if (name == "ARK_API_KEY") raw.ark_api_key = merge_field(raw.ark_api_key, value);
        }
    });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
    return masked_config(*saved);
}

StatsPayload stats_payload(stats::HistoryIndex& index, std::uint64_t now) {
    StatsPayload p;
    p.summary = index.summary();
    // Held at 0 because the unsigned subtraction would otherwise wrap for a clock near the epoch,
    // and every entry would look too old.
    const std::uint64_t since = now > kChartSeconds ? now - kChartSeconds : 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        const auto& e = index.entry(i);
        // An entry exactly at `since` is kept. The scan covers the whole index, so it does not
        // depend on entries being in time order.
        if (e.ts < since) continue;
        // An unmeasured latency stays empty so that it is not mistaken for 0 ms.
        p.points.push_back({e.ts, e.chars, e.has_latency ? std::optional(e.latency_ms) : std::nullopt});
    }
    // Walks back from the end of the index, with i one past the record read so that the unsigned
    // counter can stop at 0. Of 250 records it takes indexes 249 down to 150; of 3 it takes 2, 1
    // and 0.
    for (std::size_t i = index.size(); i > 0 && p.recent.size() < 100; --i) p.recent.push_back(index.record(i - 1));
    return p;
}

StatsPayload get_stats() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Clamped while still signed, as a clock before 1970 would become a huge number in the cast.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
    return stats::with_history([now](stats::HistoryIndex& index) {
        log::out("[commands] get_stats 被调用,共 {} 条记录", index.size());
        return stats_payload(index, now);
    });
}

Result<void> clear_history() {
    log::out("[commands] clear_history 被调用");
    if (auto r = stats::clear(); !r) return Error(fmt::format("清空历史失败:{:#}", r.error()));
    return voxlet_core::ok();
}

Result<void> open_keyboard_settings(platform::Opener& opener) {
    if (auto r = opener.open_keyboard_settings(); !r)
        return Error(fmt::format("打开系统键盘设置失败:{}", r.error().message()));
    return voxlet_core::ok();
}

Json to_json(const MaskedField& f) { return Json{{"configured", f.configured}, {"masked", f.masked}}; }

Json to_json(const MaskedConfig& c) {
    return Json{{"doubao_app_key", to_json(c.doubao_app_key)},
                {"doubao_access_key", to_json(c.doubao_access_key)},
                {"ark_api_key", to_json(c.ark_api_key)},
                {"launch_at_login", c.launch_at_login}};
}

Json to_json(const stats::Record& r) {
    Json j{{"ts", r.ts}, {"duration_ms", r.duration_ms}, {"chars", r.chars}, {"text", r.text}};
    // The two optional members are left out when unknown, not set to null, so a reader must test
    // for the key.
    if (r.latency_ms) j["latency_ms"] = *r.latency_ms;
    if (r.polished) j["polished"] = *r.polished;
    return j;
}

Json to_json(const StatsPayload& p) {
    Json points = Json::array();
    // Reaches the vector beneath the JSON array to reserve room once, instead of regrowing it as
    // points are added.
    points.get_ref<Json::array_t&>().reserve(p.points.size());
    for (const auto& pt : p.points) {
        // Built member by member: the initializer-list form copies every value once more.
        auto& point = points.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
        point.emplace("ts", pt.ts);
        point.emplace("chars", pt.chars);
        if (pt.latency_ms) point.emplace("latency_ms", *pt.latency_ms);
    }
    Json recent = Json::array();
    for (const auto& r : p.recent) recent.push_back(to_json(r));
    // Each inner list is a pair that starts with a string, which is how the JSON library tells an
    // object from an array.
    return Json{{"summary",
                 {{"total_count", p.summary.total_count},
                  {"total_duration_ms", p.summary.total_duration_ms},
                  {"total_chars", p.summary.total_chars}}},
                {"points", std::move(points)},
                {"recent", std::move(recent)}};
}

}  // namespace dictova::commands
