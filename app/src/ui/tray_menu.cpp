/*
 * Builds the tray menu from the pending version, the update route and the number of failed takes;
 * the last four items are always there.
 */
#include "ui/tray_menu.hpp"

#include <fmt/format.h>

namespace dictova::ui {

std::vector<TrayItem> tray_menu_items(const std::optional<std::string>& pending_version, std::size_t failed_takes,
                                      platform::UpdateRoute route) {
    std::vector<TrayItem> items;
    // This route must be tested first, since the next branch takes any other pending update.
    if (pending_version && route == platform::UpdateRoute::PackageManager) {
        items.push_back({std::string(kTrayItemNewVersion),
                         fmt::format("新版 v{} 可用(请用软件包管理器升级)", *pending_version), false});
        // An item with an empty id is what separator() recognises.
        items.push_back({});
    } else if (pending_version) {
        items.push_back({std::string(kTrayItemUpdate), fmt::format("升级到 v{}", *pending_version)});
        items.push_back({});
    }
    // With no failed takes the item is left out, not shown as 0.
    if (failed_takes > 0)
        items.push_back({std::string(kTrayItemRetryTakes), fmt::format("重试失败的听写({})", failed_takes)});
    items.push_back({"stats", "用量统计"});
    items.push_back({"settings", "打开设置"});
    items.push_back({std::string(kTrayItemCopyLast), "复制上次结果"});
    items.push_back({std::string(kTrayItemQuit), "退出"});
    return items;
}

}  // namespace dictova::ui
