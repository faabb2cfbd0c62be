#include "platform/wayland/sway_ipc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dictova::platform::wayland {
namespace {

// A path or name that sway or the shell would read as syntax is refused, never quoted.
TEST(SwayCommand, BindsPlainNamesAndRefusesTheRest) {
    struct Case {
        const char* name;
        Shortcut shortcut;
        bool bind;
        std::optional<std::string> expected;  // none: refused
    };
    const Case cases[] = {
        {"toggle on release",
         {"Control_R", "/usr/bin/dictova", "--toggle", true},
         true,
         "bindsym --release Control_R exec /usr/bin/dictova --toggle"},
        {"unbind toggle", {"Control_R", "/usr/bin/dictova", "--toggle", true}, false, "unbindsym --release Control_R"},
        {"Esc on press",
         {"Escape", "/opt/dictova-0.3/bin/dictova_x86+64", "--cancel", false},
         true,
         "bindsym Escape exec /opt/dictova-0.3/bin/dictova_x86+64 --cancel"},
        {"unbind Esc", {"Escape", "/usr/bin/dictova", "--cancel", false}, false, "unbindsym Escape"},
        {"command separator", {"Escape", "/tmp/x;exec rm -rf ~", "--cancel", false}, true, std::nullopt},
        {"comma", {"Escape", "/tmp/a,b", "--cancel", false}, true, std::nullopt},
        {"space", {"Escape", "/home/me/My Apps/dictova", "--cancel", false}, true, std::nullopt},
        {"quote", {"Escape", "/tmp/it's", "--cancel", false}, true, std::nullopt},
        {"command substitution", {"Escape", "/tmp/$(id)", "--cancel", false}, true, std::nullopt},
        {"newline", {"Escape", "/tmp/a\nexit", "--cancel", false}, true, std::nullopt},
        {"relative path", {"Escape", "dictova", "--cancel", false}, true, std::nullopt},
        {"key with syntax", {"Escape exec sh", "/usr/bin/dictova", "--cancel", false}, true, std::nullopt},
        {"key with syntax, unbinding", {"a;b", "/usr/bin/dictova", "--cancel", false}, false, std::nullopt},
        {"option with syntax", {"Escape", "/usr/bin/dictova", "--cancel;reload", false}, true, std::nullopt},
        {"empty key", {"", "/usr/bin/dictova", "--cancel", false}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = sway_command(c.shortcut, c.bind);
        if (c.expected) {
            ASSERT_TRUE(command) << command.error().message();
            EXPECT_EQ(*command, *c.expected);
        } else {
            EXPECT_FALSE(command) << *command;
        }
    }
}

}  // namespace
}  // namespace dictova::platform::wayland
