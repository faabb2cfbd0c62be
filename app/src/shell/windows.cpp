/*
 * Looks up a window's fixed layout by exact label; any other label gives nullopt, which callers
 * must handle. Only the statistics layout fills the optional pair of numbers.
 */
#include "shell/windows.hpp"

namespace dictova {

std::optional<WindowLayout> window_layout(std::string_view label) {
    if (label == manifest::kSettingsLabel)
        return WindowLayout{manifest::kSettingsLabel, "settings.html", "Dictova - 设置", 480, 560, std::nullopt,
                          "[settings] 关闭请求:隐藏窗口而非销毁"};
    if (label == manifest::kStatsLabel)
        return WindowLayout{manifest::kStatsLabel, "stats.html", "Dictova - 用量统计", 560, 640, std::pair{480, 520},
                          "[stats] 关闭请求:隐藏窗口而非销毁"};
    return std::nullopt;
}

}  // namespace dictova
