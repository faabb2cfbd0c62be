/*
 * Follows the compositor's windows so that active_app_id() can name the application in focus.
 * bind() attaches kManager to the manager object; a window it announces gets an entry in windows_
 * and the kWindow listener. That window's events collect in the pending fields, done copies them
 * to the ones active_app_id() reads, and closed drops the entry. The listeners carry the address
 * of the Toplevels object, so it must stay alive while events are dispatched, until release().
 */
#include "platform/wlroots/toplevels.hpp"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>

namespace dictova::platform::wlroots {

struct ToplevelEvents {
    static Toplevels::Window* window(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto& windows = static_cast<Toplevels*>(data)->windows_;
        auto it = windows.find(handle);
        return it == windows.end() ? nullptr : &it->second;
    }

    static void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* id) {
        if (auto* w = window(data, handle)) w->pending_app_id = id;
    }
    static void output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
        auto* w = window(data, handle);
        if (!w) return;
        const auto* begin = static_cast<const std::uint32_t*>(states->data);
        const auto* end = begin + states->size / sizeof(std::uint32_t);
        // The event carries the window's full list of states, so a list without ACTIVATED means
        // the window is not the active one.
        w->pending_active = std::find(begin, end, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != end;
    }
    // Changes take effect together, at `done`.
    static void done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        if (auto* w = window(data, handle)) {
            w->app_id = w->pending_app_id;
            w->active = w->pending_active;
        }
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        static_cast<Toplevels*>(data)->windows_.erase(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    // libwayland aborts on an event whose handler is null, so the events of no interest get empty
    // functions.
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kWindow{title, app_id, output_enter, output_leave,
                                                                      state, done,   closed,       parent};

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        // The entry has to exist before the handle's events arrive: window() finds nothing for an
        // unknown handle, and its app_id, state and done would be dropped.
        static_cast<Toplevels*>(data)->windows_.emplace(handle, Toplevels::Window{});
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWindow, data);
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto& self = *static_cast<Toplevels*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        // Cleared so that release() doesn't destroy the manager a second time and bind() can take
        // a new one.
        self.manager_ = nullptr;
    }

    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManager{toplevel, finished};
};

// May run twice, as when the destructor follows an explicit call: the emptied map and null manager
// leave the second run nothing to do.
void Toplevels::release() {
    for (auto& [handle, _] : windows_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    windows_.clear();
    if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    manager_ = nullptr;
}

void Toplevels::bind(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
    if (manager_) return;
    // Version 2 and 3 add only what is not read here.
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &ToplevelEvents::kManager, this);
}

std::optional<std::string> Toplevels::active_app_id() const {
    for (const auto& [_, w] : windows_) {
        if (w.active) return w.app_id;
    }
    return std::nullopt;
}

}  // namespace dictova::platform::wlroots
