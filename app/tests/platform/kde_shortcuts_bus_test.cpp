// Plasma's global shortcuts over a private session bus, this test standing in for kglobalaccel
// (KWin hosts it, and KWin's own shortcut daemon cannot run apart from a Plasma session).

#include "platform/kde/global_shortcuts.hpp"
#include "support/bus_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace dictova::platform::kde {
namespace {

constexpr char kIntrospection[] = R"(<node><interface name="org.kde.KGlobalAccel">
  <method name="doRegister"><arg type="as" direction="in"/></method>
  <method name="setShortcut"><arg type="as" direction="in"/><arg type="ai" direction="in"/>
    <arg type="u" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="unregister"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="b" direction="out"/></method>
</interface></node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    const std::string_view name(method);
    if (name == "setShortcut") {
        // Every key asked for is taken.
        GVariant* keys = g_variant_get_child_value(params, 1);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", keys));
        g_variant_unref(keys);
    } else if (name == "unregister") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void press(test_support::BusService& kglobalaccel, GVariant* args) {
    kglobalaccel.emit("/component/com_corvane_dictova", "org.kde.kglobalaccel.Component", "globalShortcutPressed",
                      args);
}

// Signals reach the shortcuts on the main context of the thread that bound them: this one.
bool pump_until(const std::atomic<int>& count, int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count < want && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return count >= want;
}

TEST(KdeShortcutsOnTheBus, OnlyAPressOfOurActionInTheRightShapeRunsIt) {
    test_support::BusService kglobalaccel("org.kde.kglobalaccel", {{"/kglobalaccel", kIntrospection}}, on_call, nullptr);
    ASSERT_TRUE(kglobalaccel.ready());
    GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.available());
    std::atomic<int> toggles{0};
    auto bound = shortcuts.bind({"F9", "/usr/bin/dictova", "--toggle", false, [&] { ++toggles; }});
    ASSERT_TRUE(bound) << bound.error().chain();

    press(kglobalaccel, g_variant_new("(s)", "com.corvane.dictova"));
    press(kglobalaccel, g_variant_new("(ssi)", "com.corvane.dictova", "toggle", 1));
    press(kglobalaccel, g_variant_new("(ssx)", "other.app", "toggle", gint64{1}));
    press(kglobalaccel, g_variant_new("(ssx)", "com.corvane.dictova", "toggle", gint64{2}));
    ASSERT_TRUE(pump_until(toggles, 1));
    // Nothing else that was sent counts once the good one has come through.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(shortcuts.unbind({"F9", "/usr/bin/dictova", "--toggle"}));
}

// Plasma reports the release of a shortcut too: a binding that asked for both edges gets each.
TEST(KdeShortcutsOnTheBus, APressAndAReleaseReachTheirOwnHandlers) {
    test_support::BusService kglobalaccel("org.kde.kglobalaccel", {{"/kglobalaccel", kIntrospection}}, on_call, nullptr);
    ASSERT_TRUE(kglobalaccel.ready());
    GlobalShortcuts shortcuts;
    std::atomic<int> downs{0};
    std::atomic<int> ups{0};
    const Shortcut key{.key = "F9",
                       .program = "/usr/bin/dictova",
                       .option = "--key-down",
                       .here = [&] { ++downs; },
                       .release_option = "--key-up",
                       .here_release = [&] { ++ups; }};
    auto bound = shortcuts.bind(key);
    ASSERT_TRUE(bound) << bound.error().chain();
    const auto signal = [&](const char* name) {
        kglobalaccel.emit("/component/com_corvane_dictova", "org.kde.kglobalaccel.Component", name,
                          g_variant_new("(ssx)", "com.corvane.dictova", "key-down", gint64{1}));
    };
    signal("globalShortcutPressed");
    ASSERT_TRUE(pump_until(downs, 1));
    EXPECT_EQ(ups, 0);
    signal("globalShortcutReleased");
    ASSERT_TRUE(pump_until(ups, 1));
    EXPECT_EQ(downs, 1);
    EXPECT_TRUE(shortcuts.unbind(key));
}

}  // namespace
}  // namespace dictova::platform::kde
