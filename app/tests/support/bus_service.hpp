#pragma once
// A stand-in for a desktop service on the session bus (tests run under a private bus): a connection
// of its own, on a thread of its own, that owns a well-known name and answers method calls with
// `on_call`. The code under test calls such services synchronously, so the answers cannot come from
// the test's own thread.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dictova::test_support {

class BusService {
public:
    struct Object {
        std::string path;
        const char* introspection;  // a node with the one interface the object answers to
    };
    BusService(std::string name, std::vector<Object> objects, GDBusInterfaceMethodCallFunc on_call, gpointer data)
        : name_(std::move(name)) {
        thread_ = std::thread([this, objects = std::move(objects), on_call, data] {
            g_main_context_push_thread_default(context_);
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
            if (bus_) {
                const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
                for (const auto& object : objects) {
                    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection, nullptr);
                    g_dbus_connection_register_object(bus_, object.path.c_str(), node->interfaces[0], &vtable, data,
                                                      nullptr, nullptr);
                    g_dbus_node_info_unref(node);
                }
                GVariant* owned = g_dbus_connection_call_sync(
                    bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", name_.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                if (owned) g_variant_unref(owned);
                ready_ = owned != nullptr;
            }
            started_ = true;
            while (!stop_) g_main_context_iteration(context_, TRUE);
            if (bus_) g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~BusService() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ready() const { return ready_; }

    // A signal from the service, as the service itself sends it.
    void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, args, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    std::string name_;
    GMainContext* context_ = g_main_context_new();
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> started_{false}, ready_{false}, stop_{false};
    std::thread thread_;
};

}  // namespace dictova::test_support
