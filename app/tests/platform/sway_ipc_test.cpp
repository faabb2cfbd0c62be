/*
 * Compares the text built for sway's key bindings with exact expected strings, so a changed space,
 * flag or separator fails a test. The first test turns a shortcut into a bind or unbind command,
 * or expects an error. The second wraps such a command in switches to the default mode and back.
 * The third scans configuration text for a binding of the same key that already exists. The tests
 * share no state, and none of them sends a command to sway itself.
 */
#include "platform/wlroots/sway_ipc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dictova::platform::wlroots {
namespace {

// A path or name that sway or the shell would read as syntax is refused, never quoted.
TEST(SwayCommand, BindsPlainNamesAndRefusesTheRest) {
    struct Case {
        const char* name;
        Shortcut shortcut;
        // False asks for the unbind command, which names the key and its --release flag but no
        // program.
        bool bind;
        std::optional<std::string> expected;  // none: refused
    };
    // With release_option set, one shortcut becomes two commands joined by "; ": the press edge
    // runs option and the release edge runs release_option. Binding adds --no-repeat to the press
    // edge, while unbinding leaves that flag out and keeps --release, giving "unbindsym Control_R;
    // unbindsym --release Control_R".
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
        {"both edges",
         {.key = "Control_R", .program = "/usr/bin/dictova", .option = "--key-down", .release_option = "--key-up"},
         true,
         "bindsym --no-repeat Control_R exec /usr/bin/dictova --key-down; "
         "bindsym --release Control_R exec /usr/bin/dictova --key-up"},
        {"unbind both edges",
         {.key = "Control_R", .program = "/usr/bin/dictova", .option = "--key-down", .release_option = "--key-up"},
         false,
         "unbindsym Control_R; unbindsym --release Control_R"},
        {"release option with syntax",
         {.key = "F9", .program = "/usr/bin/dictova", .option = "--key-down", .release_option = "--key-up;reload"},
         true,
         std::nullopt},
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
            // Stops the test here on an error, since the next line dereferences the result.
            ASSERT_TRUE(command) << command.error().message();
            EXPECT_EQ(*command, *c.expected);
        } else {
            // The command is streamed only when the expectation fails, which is when there is one
            // to dereference.
            EXPECT_FALSE(command) << *command;
        }
    }
}

// Dictova's bindings live in the default mode, whichever mode the user is in when it binds or
// unbinds; a mode name sway could not read back is left alone.
TEST(SwayCommand, RunInTheDefaultModeAndBackToTheUsers) {
    EXPECT_EQ(in_default_mode("unbindsym Escape", "default"), "unbindsym Escape");
    EXPECT_EQ(in_default_mode("unbindsym Escape", "resize"), "mode default; unbindsym Escape; mode \"resize\"");
    // The quotes keep a mode name with spaces together as one argument; without them sway would
    // see three words.
    EXPECT_EQ(in_default_mode("bindsym Escape exec /d --cancel", "move to workspace"),
              "mode default; bindsym Escape exec /d --cancel; mode \"move to workspace\"");
    // A double quote inside the name would end the quoted argument early, so the command comes
    // back without any mode switch.
    EXPECT_EQ(in_default_mode("unbindsym Escape", "odd\"name"), "unbindsym Escape");
}

// A key the user's configuration binds in the default mode is theirs; one bound only inside a mode
// (the stock resize mode's Esc) or with a modifier is not in the way.
TEST(SwayCommand, TheConfigurationsOwnBindingsOfAKey) {
    struct Case {
        const char* name;
        const char* config;
        bool binds_escape;
    };
    // The nested row needs brace depth to be counted: the brace closing bar goes from depth 2 to
    // 1, so the bindsym after it is still inside mode m. Escape_L shows that the whole key name
    // must match, not just its start.
    const Case cases[] = {
        {"none", "xwayland force\n", false},
        {"bound", "set $mod Mod4\nbindsym Escape exec makoctl dismiss\n", true},
        {"bound with flags", "  bindsym --no-warn --release Escape exec x\n", true},
        {"only in a mode", "mode \"resize\" {\n    bindsym Escape mode \"default\"\n}\n", false},
        {"after a mode", "mode \"resize\" {\n  bindsym Return mode \"default\"\n}\nbindsym Escape exec x\n", true},
        {"nested braces in a mode", "mode \"m\" {\n bar {\n }\n bindsym Escape mode default\n}\n", false},
        {"with a modifier", "bindsym $mod+Escape exec x\n", false},
        {"commented out", "# bindsym Escape exec x\n", false},
        {"another key", "bindsym Escape_L exec x\nbindsym F9 exec y\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configuration_binds(c.config, "Escape"), c.binds_escape);
    }
}

}  // namespace
}  // namespace dictova::platform::wlroots
