/*
 * Runs qt_key_code over a table of key names and compares each result with the expected code, or
 * with nullopt where the name must be refused.
 */
#include "platform/kde/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dictova::platform::kde {
namespace {

// The codes kglobalaccel stores and matches (Qt's key codes).
TEST(KdeShortcuts, KeyNamesBecomeQtKeyCodes) {
    struct Case {
        const char* keysym;
        std::optional<int> code;
    };
    // Function keys count up from F1: F9 is 0x01000030 + 8 = 0x01000038 and F35 is + 34 =
    // 0x01000052. F0 and F36 sit just outside that range.
    const Case cases[] = {
        {"F1", 0x01000030},
        {"F9", 0x01000038},
        {"F12", 0x0100003b},
        {"F35", 0x01000052},
        {"F36", std::nullopt},
        {"F0", std::nullopt},
        {"F9x", std::nullopt},
        {"d", 'D'},
        {"7", '7'},
        {"Escape", 0x01000000},
        {"Pause", 0x01000008},
        {"Control_R", std::nullopt},
        {"Super_L", std::nullopt},
        {"", std::nullopt},
        {"Fn", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qt_key_code(c.keysym), c.code) << c.keysym;
    }
}

}  // namespace
}  // namespace dictova::platform::kde
