// Plasma's global shortcuts over a private session bus, this test standing in for kglobalaccel
// (KWin hosts it, and KWin's own shortcut daemon cannot run apart from a Plasma session).

#include "platform/kde/global_shortcuts.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// kglobalaccel on a thread of its own: the code under test calls it synchronously.
class FakeKGlobalAccel {
public:
    FakeKGlobalAccel() {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            bus_ = g_dbus_connection_new_for_address_sync(
                address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/kglobalaccel", node->interfaces[0], &vtable, nullptr, nullptr,
                                              nullptr);
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.kglobalaccel", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
            ready_ = owned != nullptr;
            started_ = true;
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeKGlobalAccel() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    bool ready() const { return ready_; }

    // A globalShortcutPressed signal with whatever arguments anyone on the bus may send.
    void press(GVariant* args) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/component/com_corvane_dictova",
                                      "org.kde.kglobalaccel.Component", "globalShortcutPressed", args, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    GMainContext* context_ = g_main_context_new();
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> started_{false}, ready_{false}, stop_{false};
    std::thread thread_;
};

// Signals reach the shortcuts on the main context of the thread that bound them: this one.
bool pump_until(const std::atomic<int>& count, int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count < want && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return count >= want;
}

TEST(KdeShortcutsOnTheBus, OnlyAPressOfOurActionInTheRightShapeRunsIt) {
    FakeKGlobalAccel kglobalaccel;
    ASSERT_TRUE(kglobalaccel.ready());
    GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.available());
    std::atomic<int> toggles{0};
    auto bound = shortcuts.bind({"F9", "/usr/bin/dictova", "--toggle", false, [&] { ++toggles; }});
    ASSERT_TRUE(bound) << bound.error().chain();

    kglobalaccel.press(g_variant_new("(s)", "com.corvane.dictova"));
    kglobalaccel.press(g_variant_new("(ssi)", "com.corvane.dictova", "toggle", 1));
    kglobalaccel.press(g_variant_new("(ssx)", "other.app", "toggle", gint64{1}));
    kglobalaccel.press(g_variant_new("(ssx)", "com.corvane.dictova", "toggle", gint64{2}));
    ASSERT_TRUE(pump_until(toggles, 1));
    // Nothing else that was sent counts once the good one has come through.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(shortcuts.unbind({"F9", "/usr/bin/dictova", "--toggle"}));
}

}  // namespace
}  // namespace dictova::platform::kde
