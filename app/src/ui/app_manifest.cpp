/*
 * Answers where the update manifest is, which key update packages are signed with, and which page
 * may use which command, event or window facility. The access table is a list of grants: what has
 * no row is refused to every page, so a new command needs a row here before a page can call it.
 */
#include "ui/app_manifest.hpp"

#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>

namespace dictova::ui {

namespace {

// Release signing key (base64 of a minisign public-key file). Whoever ships builds replaces it with
// the public half of their own key pair; it is kept here only.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEFCNEE2MUVBODc1MkYyMApSV1FnTDNXb0hxYTBpb25ISVBQ"
    "WENBVlowbVAzcjlnamhrbmQ3eWdlNjFJbjNxQzZCTFZhZDBtTwo=";

}  // namespace

voxlet_core::Result<std::string> update_endpoint() {
    // An empty variable counts as unset. The value is returned whole, so it must be the manifest's
    // full URL, not a base that the path below is added to.
    if (const char* v = std::getenv("DICTOVA_UPDATE_ENDPOINT"); v && *v) return std::string(v);
    auto base = dictova::config::hosted_base_url();
    if (!base) return std::move(base).error();
    return *base + "/releases/latest.json";
}

std::string_view update_public_key() { return kUpdatePublicKey; }

bool AccessTable::allows(std::string_view label, std::string_view permission) const {
    // The search stops at the first row for a permission, so its labels must all stand in one row;
    // a second row with the same name would have no effect.
    const auto row =
        std::find_if(grants_.begin(), grants_.end(), [&](const Grant& g) { return g.permission == permission; });
    // The end test must come first, as there is no row to read labels from otherwise. "hud" is in
    // no row, so it is refused everything.
    return row != grants_.end() && std::find(row->labels.begin(), row->labels.end(), label) != row->labels.end();
}

const AccessTable& page_access() {
    // Built once, on the first call, and kept until the program ends, so a Bridge can hold a
    // reference to it. An event's row must be spelled as event_permission builds it, "event:" and
    // then the name.
    static const AccessTable table({
        {"get_config", {kSettingsLabel}},
        {"set_config", {kSettingsLabel}},
        {"import_zshrc", {kSettingsLabel}},
        {"open_keyboard_settings", {kSettingsLabel}},
        {"get_desktop", {kSettingsLabel}},
        {"set_desktop_key", {kSettingsLabel}},
        {"get_vocabulary", {kSettingsLabel}},
        {"set_vocabulary", {kSettingsLabel}},
        {"measure_hotwords", {kSettingsLabel}},
        {"get_preferences", {kSettingsLabel}},
        {"set_preferences", {kSettingsLabel}},
        {"list_microphones", {kSettingsLabel}},
        {"start_level_meter", {kSettingsLabel}},
        {"read_level", {kSettingsLabel}},
        {"stop_level_meter", {kSettingsLabel}},
        {"watch_microphones", {kSettingsLabel}},
        {"set_show_live_text", {kSettingsLabel}},
        {"set_hosted_base_url", {kSettingsLabel}},
        {"redeem_invite", {kSettingsLabel}},
        {"get_credits", {kSettingsLabel, kStatsLabel}},
        {"get_stats", {kStatsLabel}},
        {"clear_history", {kStatsLabel}},
        {"search_history", {kStatsLabel}},
        {"export_history", {kStatsLabel}},
        {"get_history_retention", {kStatsLabel}},
        {"set_history_retention", {kStatsLabel}},
        {"list_takes", {kStatsLabel}},
        {"retry_take", {kStatsLabel}},
        {"delete_take", {kStatsLabel}},
        {"event:microphones-changed", {kSettingsLabel}},
        {kWindowStartDragging, {kSettingsLabel, kStatsLabel}},
    });
    return table;
}

}  // namespace dictova::ui
