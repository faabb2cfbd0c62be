// The tray as desktop panels see it: a StatusNotifierItem registered with the panel's watcher and a
// com.canonical.dbusmenu menu, both read over the session bus (tests/env/with-x11-session.sh gives
// a private one). The watcher here does what GNOME's AppIndicator extension and KDE's panel do:
// own org.kde.StatusNotifierWatcher, take registrations, then read the item and drive its menu.

#include "gui_support.hpp"

#include "shell/gtk_shell.hpp"
#include "ui/tray_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using dictova::platform::UpdateRoute;
using dictova::shell::GtkShell;

// GDBus checks incoming calls against this description before on_call or on_property sees them, so
// the handlers need not deal with unknown names or wrong argument types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The panel's side of the bus: its own connection, the watcher name, and the items registered.
struct Panel {
    // A connection of its own rather than the process-wide shared one, so the tray and the panel
    // talk over the bus as two separate peers although they live in one process.
    GDBusConnection* bus = nullptr;
    bool owns_name = false;
    // Empty until a registration arrives; a later one replaces it. call() dereferences it without
    // a check, so wait for it before reading properties or menus.
    std::optional<std::pair<std::string, std::string>> item;  // bus name and object path
    guint object_id = 0, name_id = 0;

    // Gives things up in reverse order of start(), with the connection last because unregistering
    // the object needs it. Zero ids and a null bus mean that start() stopped before that step.
    ~Panel() {
        if (name_id) g_bus_unown_name(name_id);
        if (object_id) g_dbus_connection_unregister_object(bus, object_id);
        if (bus) g_object_unref(bus);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto& panel = *static_cast<Panel*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" borrows the string from params, so it isn't freed here, and emplace copies it.
            // A caller :1.5 that sends "/a/b" is stored as (":1.5", "/a/b"); one that sends
            // "org.x" is stored as ("org.x", "/StatusNotifierItem").
            g_variant_get(params, "(&s)", &service);
            // Either an object path on the caller's connection, or a bus name with the usual path.
            if (service[0] == '/') panel.item.emplace(sender, service);
            else panel.item.emplace(service, "/StatusNotifierItem");
        }
        // Each invocation must be answered exactly once. Null stands for an empty reply, which
        // fits both methods since neither returns anything; a host registration is simply
        // acknowledged.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
        auto& panel = *static_cast<Panel*>(data);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The one property left is the list of items. An entry is the bus name directly followed
        // by the path, such as ":1.5/StatusNotifierItem"; with nothing registered, the builder
        // still yields a valid empty string array.
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (panel.item) g_variant_builder_add(&items, "s", (panel.item->first + panel.item->second).c_str());
        return g_variant_builder_end(&items);
    }

    // Connects, exports the watcher object and only then claims the name, so that whoever sees the
    // name appear can call the object at once. A failed ASSERT leaves only this function, so the
    // caller has to check for fatal failures itself.
    void start() {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        ASSERT_TRUE(address) << e->message;
        // A connection opened by address needs the message-bus flag to say hello to the daemon and
        // get a unique name; without it no name could be owned or addressed.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        ASSERT_TRUE(bus) << e->message;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &e);
        ASSERT_TRUE(node) << e->message;
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        object_id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                      nullptr, &e);
        // The registration keeps its own reference to the interface description. Releasing the
        // node before the assertion frees it on the failure path too.
        g_dbus_node_info_unref(node);
        ASSERT_NE(object_id, 0u) << e->message;
        name_id = g_bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Panel*>(data)->owns_name = true; }, nullptr,
            this, nullptr);
        // The name is granted through a callback that runs only while the main loop turns. If
        // another process holds the name, owns_name stays false and this fails.
        ASSERT_TRUE(gui::pump_until([this] { return owns_name; }));
    }

    // A method call on the item's connection, answered while the GUI loop runs (the item lives on it).
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params,
                   const char* reply_type) {
        // Lives on this function's stack and is filled by the callback, so the function has to
        // keep pumping until done is set. The call's 5000 ms limit makes GDBus finish with an
        // error when nobody answers.
        struct Reply {
            bool done = false;
            GVariant* value = nullptr;
            std::string error;
        } reply;
        // Takes over the floating params, so callers don't release them. A reply that doesn't
        // match reply_type arrives as an error, which lets callers unpack a non-null value without
        // checking its shape.
        g_dbus_connection_call(
            bus, item->first.c_str(), path.c_str(), interface, method, params, G_VARIANT_TYPE(reply_type),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& r = *static_cast<Reply*>(data);
                GError* e = nullptr;
                r.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
                if (e) {
                    r.error = e->message;
                    g_error_free(e);
                }
                r.done = true;
            },
            &reply);
        EXPECT_TRUE(gui::pump_until([&] { return reply.done; }));
        // An error is recorded as a test failure, and null is returned. Callers therefore test for
        // null, and they own any value they get.
        EXPECT_EQ(reply.error, "") << method;
        return reply.value;
    }

    // Keeps just the properties whose value is a string or an object path and skips other types,
    // such as icon pixmaps. Reading a property that the item did not send with at() throws.
    std::map<std::string, std::string> item_properties() {
        GVariant* reply = call(item->second, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
        std::map<std::string, std::string> out;
        if (!reply) return out;
        GVariantIter* it = nullptr;
        g_variant_get(reply, "(a{sv})", &it);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The loop function releases the previous value on every turn, so the body must neither
        // unref it nor leave the loop early.
        while (g_variant_iter_loop(it, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
                out[key] = g_variant_get_string(value, nullptr);
        }
        g_variant_iter_free(it);
        g_variant_unref(reply);
        return out;
    }

    struct Entry {
        int id;
        std::string label;  // "---" for a separator
        bool enabled;
    };
    std::vector<Entry> menu(const std::string& menu_path) {
        // Asks for the tree below the root item 0, with depth -1 for no limit and an empty name
        // list for all properties. The reply holds a revision number and the root node, itself
        // made of id, properties and children.
        GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        std::vector<Entry> out;
        if (!reply) return out;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Each child is wrapped in a variant and has to be unboxed before its id and
            // properties can be read.
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            const gchar* type = nullptr;
            const gchar* label = nullptr;
            // The menu protocol leaves out properties that have their default value, and a failed
            // lookup does not touch the variable. Both flags must therefore start as true, or
            // ordinary entries would look hidden and disabled.
            gboolean enabled = TRUE, visible = TRUE;
            g_variant_lookup(props, "type", "&s", &type);
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "enabled", "b", &enabled);
            g_variant_lookup(props, "visible", "b", &visible);
            // Hidden entries are dropped, as a panel would not show them. The label still points
            // into props, so it has to be copied into the entry before props is released below.
            if (visible)
                out.push_back({id, g_strcmp0(type, "separator") == 0 ? "---" : (label ? label : ""), enabled != 0});
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    }

    // Sends the event a panel sends when an entry is chosen, with an unused data value and a zero
    // timestamp. The reply shows only that the event was delivered, so wait for the action's
    // effect separately.
    void click(const std::string& menu_path, int id) {
        GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
        if (reply) g_variant_unref(reply);
    }
};

std::vector<std::string> labels(const std::vector<Panel::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

// Built from the same function the application code offers for its menu, with no failed takes to
// retry, so the comparison is about what survives the trip over the bus and not about wording.
std::vector<std::string> expected_labels(const std::optional<std::string>& version, UpdateRoute route) {
    std::vector<std::string> out;
    for (const auto& item : dictova::ui::tray_menu_items(version, 0, route))
        out.push_back(item.separator() ? "---" : item.label);
    return out;
}

TEST(TrayTest, DesktopPanelsSeeTheItemAndItsMenuOverDBus) {
    // The checking variant returns false without a display instead of ending the process, so the
    // test can say what is missing.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under tests/env/with-x11-session.sh";
    // The panel is up before the app, as at login.
    Panel panel;
    ASSERT_NO_FATAL_FAILURE(panel.start());

    // Declared before the shell because its callbacks hold references to them, so they must
    // outlive it.
    std::atomic<int> copied{0}, installs{0};
    GtkShell shell({});
    ASSERT_TRUE(shell.create_tray({[&] { ++copied; }, [&](dictova::platform::Shell&) { ++installs; }, nullptr}));
    // create_tray can return before the watcher has handled the registration, so the loop has to
    // run until the item shows up.
    ASSERT_TRUE(gui::pump_until([&] { return panel.item.has_value(); })) << "the tray never registered";

    const auto props = panel.item_properties();
    EXPECT_EQ(props.at("Id"), "com.corvane.dictova");
    EXPECT_EQ(props.at("Title"), "Dictova");
    EXPECT_EQ(props.at("Status"), "Active");
    EXPECT_EQ(props.at("Category"), "ApplicationStatus");
    EXPECT_EQ(props.at("IconName"), "dictova-tray-symbolic");
    const std::string menu_path = props.at("Menu");
    ASSERT_FALSE(menu_path.empty());
    // The root path is a common way of saying that an item has no menu, so a non-empty string is
    // not enough.
    ASSERT_NE(menu_path, "/");

    EXPECT_EQ(labels(panel.menu(menu_path)), expected_labels(std::nullopt, UpdateRoute::SelfUpdate));
    // Fetches the menu anew on every use, because ids may change when it is rebuilt. A missing
    // label records a failure and gives -1 instead of stopping the test.
    auto id_of = [&](const std::string& label) {
        for (const auto& e : panel.menu(menu_path))
            if (e.label == label) return e.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    };
    panel.click(menu_path, id_of("复制上次结果"));
    EXPECT_TRUE(gui::pump_until([&] { return copied.load() == 1; }));

    // A found update: the upgrade entry leads and choosing it starts the install.
    ASSERT_TRUE(shell.rebuild_tray_menu("0.4.0"));
    // Polls, since the new menu may reach the bus some time after the rebuild returns. Each
    // attempt is a full GetLayout round trip; on failure the labels seen last are printed.
    ASSERT_TRUE(gui::pump_until([&] {
        return labels(panel.menu(menu_path)) == expected_labels("0.4.0", UpdateRoute::SelfUpdate);
    })) << ::testing::PrintToString(labels(panel.menu(menu_path)));
    panel.click(menu_path, id_of("升级到 v0.4.0"));
    EXPECT_TRUE(gui::pump_until([&] { return installs.load() == 1; }));

    // Where the package manager upgrades, the panel shows a notice it cannot choose.
    ASSERT_TRUE(shell.rebuild_tray_menu("0.4.0", UpdateRoute::PackageManager));
    ASSERT_TRUE(gui::pump_until([&] {
        return labels(panel.menu(menu_path)) == expected_labels("0.4.0", UpdateRoute::PackageManager);
    })) << ::testing::PrintToString(labels(panel.menu(menu_path)));
    // One snapshot serves all the checks below, so the notice and the other entries come from the
    // same layout.
    const auto entries = panel.menu(menu_path);
    EXPECT_EQ(entries.front().label, "新版 v0.4.0 可用(请用软件包管理器升级)");
    EXPECT_FALSE(entries.front().enabled);
    // Starts at 1 to skip the notice. Separators pass too, since an entry without an "enabled"
    // property counts as enabled.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(entries[i].enabled) << entries[i].label;
}

}  // namespace
