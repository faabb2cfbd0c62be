#pragma once
// The bodies of the six local page commands and what they answer. Results are plain records
// with a JSON form (snake-case keys in a fixed order); failures carry the page's error text as
// their message.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "config/raw_config.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "stats/history_index.hpp"
#include "stats/stats.hpp"
#include "voxlet_core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::commands {

// A secret as a page may see it.
struct MaskedField {
    bool configured = false;
    std::string masked;  // the secret preview; empty when not configured

    bool operator==(const MaskedField&) const = default;
};

struct MaskedConfig {
    MaskedField doubao_app_key;
    MaskedField doubao_access_key;
    MaskedField ark_api_key;
    bool launch_at_login = false;

    bool operator==(const MaskedConfig&) const = default;
};

struct StatsPoint {
    std::uint64_t ts = 0;
    std::uint64_t chars = 0;
    std::optional<std::uint64_t> latency_ms{};
};

struct StatsPayload {
    stats::Summary summary;
    // The records of the last kChartSeconds (and any dated later), oldest first: all the seven-day
    // chart and its latency figures need, in whichever time zone the page is.
    std::vector<StatsPoint> points;
    std::vector<stats::Record> recent;  // newest first, at most 100
};

inline constexpr std::uint64_t kChartSeconds = 8 * 24 * 3600;

// The stored text if non-blank, else the environment variable if set, UTF-8 and non-blank.
MaskedField mask_field(const std::optional<std::string>& stored, const char* env_name);
// A non-blank incoming text replaces the stored value (untrimmed); anything else keeps it.
std::optional<std::string> merge_field(const std::optional<std::string>& stored, std::string_view incoming);
MaskedConfig masked_config(const config::RawConfig& raw);

MaskedConfig get_config(const config::Settings& settings);
voxlet_core::Result<MaskedConfig> set_config(const config::Settings& settings, platform::Autostart& autostart,
                                             std::string_view doubao_app_key, std::string_view doubao_access_key,
                                             std::string_view ark_api_key, bool launch_at_login);
voxlet_core::Result<MaskedConfig> import_zshrc(const config::Settings& settings);
StatsPayload get_stats();
// `now`: seconds since the epoch.
StatsPayload stats_payload(stats::HistoryIndex& index, std::uint64_t now);
voxlet_core::Result<void> clear_history();
voxlet_core::Result<void> open_keyboard_settings(platform::Opener& opener);

Json to_json(const MaskedField& f);
Json to_json(const MaskedConfig& c);
Json to_json(const StatsPayload& p);
Json to_json(const stats::Record& r);

}  // namespace dictova::commands
