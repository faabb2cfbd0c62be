#pragma once
// The compiled-in application manifest: identity, icons, the updater's settings and which page may
// call what.

#include "voxlet_core/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dictova::ui {

inline constexpr std::string_view kProductName = "dictova";
inline constexpr std::string_view kVersion = DICTOVA_VERSION;
inline constexpr std::string_view kIdentifier = "com.corvane.dictova";

// Bundle icons, as paths inside the embedded icon set.
inline constexpr std::string_view kIconPng = "icon.png";
inline constexpr std::string_view kTrayIconSymbolic = "dictova-tray-symbolic.svg";

// The update manifest's URL: DICTOVA_UPDATE_ENDPOINT when that is set, else the one under the
// hosted base URL, which fails when that URL is refused (config::hosted_base_url).
voxlet_core::Result<std::string> update_endpoint();
// The minisign public key (base64 of the key file) that update packages must be signed with.
std::string_view update_public_key();

// Window labels.
inline constexpr std::string_view kHudLabel = "hud";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kStatsLabel = "stats";

// One row of the page access table: a permission (an application command's name, or
// "plugin:command" for the shell's own facilities) and the window labels that hold it.
struct Grant {
    std::string_view permission;
    std::vector<std::string_view> labels;
};

class AccessTable {
public:
    explicit AccessTable(std::vector<Grant> grants) : grants_(std::move(grants)) {}
    // True only when `permission` is listed and `label` is among its pages.
    bool allows(std::string_view label, std::string_view permission) const;

private:
    std::vector<Grant> grants_;
};

// Which page may invoke which command, listen to which event, drag its window.
const AccessTable& page_access();

// Shell permissions named in the table: hearing one event ("event:NAME"), dragging the window.
inline std::string event_permission(std::string_view event) { return "event:" + std::string(event); }
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";

}  // namespace dictova::ui
