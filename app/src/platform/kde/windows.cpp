/*
 * Follows the windows KWin announces and keeps for each its application id, whether it is active
 * and whether its initial state has arrived. After bind, each announcement makes a handle and a
 * map entry; that handle's events fill the entry until unmapped drops it. The map changes only as
 * the connection's events are dispatched, and the queries just read it.
 */
#include "platform/kde/windows.hpp"

#include "plasma-window-management-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>

namespace dictova::platform::kde {

namespace {

// Version 4 has what is read here.
constexpr std::uint32_t kVersion = 4;

// KWin sends some events of later versions too, so every event needs a handler.
struct Ignore {
    template <typename... Args>
    using Handler = void (*)(void*, Args...);
    // Converts to the handler type of whichever listener field it initialises, so one constant
    // fits events with any arguments. libwayland aborts on an event whose handler is null.
    template <typename... Args>
    constexpr operator Handler<Args...>() const {
        return [](void*, Args...) {};
    }
};
constexpr Ignore ignore;

}  // namespace

struct PlasmaWindowEvents {
    static PlasmaWindows::Window* window(void* data, org_kde_plasma_window* handle) {
        auto& windows = static_cast<PlasmaWindows*>(data)->windows_;
        auto it = windows.find(handle);
        return it == windows.end() ? nullptr : &it->second;
    }

    static void app_id_changed(void* data, org_kde_plasma_window* handle, const char* id) {
        if (auto* w = window(data, handle)) w->app_id = id ? id : "";
    }
    static void state_changed(void* data, org_kde_plasma_window* handle, std::uint32_t flags) {
        // Set both ways: flags without the active bit mark the window as no longer active.
        if (auto* w = window(data, handle)) w->active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
    }
    static void initial_state(void* data, org_kde_plasma_window* handle) {
        if (auto* w = window(data, handle)) w->told = true;
    }
    static void unmapped(void* data, org_kde_plasma_window* handle) {
        // The entry goes together with its handle, or release would destroy the handle a second
        // time.
        static_cast<PlasmaWindows*>(data)->windows_.erase(handle);
        org_kde_plasma_window_destroy(handle);
    }

    static constexpr org_kde_plasma_window_listener kWindow{
        .title_changed = ignore,
        .app_id_changed = app_id_changed,
        .state_changed = state_changed,
        .virtual_desktop_changed = ignore,
        .themed_icon_name_changed = ignore,
        .unmapped = unmapped,
        .initial_state = initial_state,
        .parent_window = ignore,
        .geometry = ignore,
        .icon_changed = ignore,
        .pid_changed = ignore,
        .virtual_desktop_entered = ignore,
        .virtual_desktop_left = ignore,
        .application_menu = ignore,
        .activity_entered = ignore,
        .activity_left = ignore,
        .resource_name_changed = ignore,
    };

    static void window_mapped(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
        auto* handle = org_kde_plasma_window_management_get_window(manager, id);
        static_cast<PlasmaWindows*>(data)->windows_.emplace(handle, PlasmaWindows::Window{});
        // The listener's data is the PlasmaWindows, not the entry, so that object must stay at one
        // address while handles exist.
        org_kde_plasma_window_add_listener(handle, &kWindow, data);
    }

    static constexpr org_kde_plasma_window_management_listener kManager{
        .show_desktop_changed = ignore,
        .window = window_mapped,
        .stacking_order_changed = ignore,
        .stacking_order_uuid_changed = ignore,
        .window_with_uuid = ignore,
    };
};

void PlasmaWindows::release() {
    // Windows go before the manager they came from. Emptying both members makes a second call
    // harmless, as when the destructor follows an explicit release.
    for (auto& [handle, _] : windows_) org_kde_plasma_window_destroy(handle);
    windows_.clear();
    if (manager_) org_kde_plasma_window_management_destroy(manager_);
    manager_ = nullptr;
}

void PlasmaWindows::bind(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
    // A second announcement is ignored, and so is a version below 4; a newer one is bound as
    // version 4.
    if (manager_ || version < kVersion) return;
    manager_ = static_cast<org_kde_plasma_window_management*>(
        wl_registry_bind(registry, name, &org_kde_plasma_window_management_interface, kVersion));
    org_kde_plasma_window_management_add_listener(manager_, &PlasmaWindowEvents::kManager, this);
}

std::optional<std::string> PlasmaWindows::active_app_id() const {
    for (const auto& [_, w] : windows_) {
        // An active window whose id has not arrived gives an empty string, not nullopt.
        if (w.active) return w.app_id;
    }
    return std::nullopt;
}

bool PlasmaWindows::settled() const {
    // True for an empty map too, so it says nothing of windows not yet announced.
    return std::all_of(windows_.begin(), windows_.end(), [](const auto& entry) { return entry.second.told; });
}

}  // namespace dictova::platform::kde
