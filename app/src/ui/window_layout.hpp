#pragma once
// The settings and statistics windows: each created once, brought to the front when opened again,
// hidden (never destroyed) when the user closes it.

#include "platform/shell.hpp"
#include "ui/app_manifest.hpp"

#include <optional>
#include <string_view>

namespace dictova::ui {

struct WindowLayout {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;
    std::string_view close_log;  // "[settings] …" / "[stats] …"
};

// The layout of a window label; none for a label that is not one of the two windows.
std::optional<WindowLayout> window_layout(std::string_view label);

inline void open_stats_window(platform::Shell& app) { app.open_window(ui::kStatsLabel); }

}  // namespace dictova::ui
