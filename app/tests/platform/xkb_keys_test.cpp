/*
 * Checks that find_key returns the keycode and layout index that carry a symbol, using keymaps
 * compiled from named layouts. Each row is compiled afresh in one shared context, and a symbol
 * without a key of its own must give no result.
 */
#include "platform/wl/xkb_keys.hpp"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <optional>

namespace dictova::platform::wl {
namespace {

// XKB numbers keys 8 above the kernel's codes: KEY_V is 47, so its keycode is 55.
constexpr xkb_keycode_t evdev(int code) { return static_cast<xkb_keycode_t>(code + 8); }

// Keymaps compiled from the system's XKB data, as a compositor compiles them.
TEST(XkbKeys, VIsWhereTheLayoutPutsIt) {
    struct Case {
        const char* layout;
        const char* variant;
        xkb_keysym_t symbol;
        std::optional<KeyAt> expected;
    };
    // The second number in KeyAt is the layout's index. In "us,ru" the variant list "dvorak,"
    // applies Dvorak to the first layout only, which puts v on the key marked as a dot in QWERTY.
    const Case cases[] = {
        {"us", "", XKB_KEY_v, KeyAt{evdev(KEY_V), 0}},
        {"us", "dvorak", XKB_KEY_v, KeyAt{evdev(KEY_DOT), 0}},
        {"fr", "", XKB_KEY_v, KeyAt{evdev(KEY_V), 0}},
        {"ru,us", "", XKB_KEY_v, KeyAt{evdev(KEY_V), 1}},  // only the second layout has v
        {"us,ru", "dvorak,", XKB_KEY_v, KeyAt{evdev(KEY_DOT), 0}},
        {"ru", "", XKB_KEY_v, std::nullopt},
        {"us", "", XKB_KEY_Control_L, KeyAt{evdev(KEY_LEFTCTRL), 0}},
        {"de", "", XKB_KEY_Shift_L, KeyAt{evdev(KEY_LEFTSHIFT), 0}},
        {"us", "", XKB_KEY_V, std::nullopt},  // a shifted symbol is not a key of its own
    };
    // The flag ignores the XKB_DEFAULT_ environment variables, so the machine's own settings
    // cannot change a row's layout.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    ASSERT_TRUE(context);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ")");
        const xkb_rule_names names{"evdev", "pc105", c.layout, c.variant, ""};
        std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
            xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(find_key(keymap.get(), c.symbol), c.expected);
    }
}

}  // namespace
}  // namespace dictova::platform::wl
