#pragma once
// The tray menu's items, in order. Item ids are the only link between an item and its action.

#include "platform/shell.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::ui {

// Ids the shell dispatches on; the window items use their window labels.
inline constexpr std::string_view kTrayItemUpdate = "update";
inline constexpr std::string_view kTrayItemCopyLast = "copy_last";
inline constexpr std::string_view kTrayItemQuit = "quit";
inline constexpr std::string_view kTrayItemRetryTakes = "retry_takes";
inline constexpr std::string_view kTrayItemNewVersion = "new_version";

struct TrayItem {
    std::string id;  // empty for a separator
    std::string label;
    bool enabled = true;  // false: a notice, nothing to choose
    bool separator() const { return id.empty(); }
    bool operator==(const TrayItem&) const = default;
};

// With a pending update, the upgrade item (or, where the package manager upgrades, a notice) and a
// separator come first; while failed takes wait, the retry item leads the rest.
std::vector<TrayItem> tray_menu_items(const std::optional<std::string>& pending_version, std::size_t failed_takes = 0,
                                      platform::UpdateRoute route = platform::UpdateRoute::SelfUpdate);

}  // namespace dictova::ui
