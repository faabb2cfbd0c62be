/*
 * Maps a window label to its fixed page, title, sizes and close message.
 */
#include "ui/window_layout.hpp"

namespace dictova::ui {

std::optional<WindowLayout> window_layout(std::string_view label) {
    // No minimum size is set for this window.
    if (label == ui::kSettingsLabel)
        return WindowLayout{ui::kSettingsLabel,
                            "settings.html",
                            "Dictova - 设置",
                            480,
                            560,
                            std::nullopt,
                            "[settings] 关闭请求:隐藏窗口而非销毁"};
    // Opens at 560 by 640, with a minimum of 480 by 520.
    if (label == ui::kStatsLabel)
        return WindowLayout{ui::kStatsLabel,
                            "stats.html",
                            "Dictova - 用量统计",
                            560,
                            640,
                            std::pair{480, 520},
                            "[stats] 关闭请求:隐藏窗口而非销毁"};
    // The "hud" label ends here too, so callers must handle an empty result.
    return std::nullopt;
}

}  // namespace dictova::ui
