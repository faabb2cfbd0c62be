/*
 * Opens a connection to the compositor and binds its seat for an adapter. The registry callback
 * keeps the first seat and passes other globals to the adapter's function, which therefore runs
 * inside open() and must be stored before the globals are listed.
 */
#include "platform/wl/connection.hpp"

#include <wayland-client.h>

#include <algorithm>

namespace dictova::platform::wl {

using voxlet_core::Error;
using voxlet_core::Result;

// A named struct because Connection befriends it, which gives these C callbacks access to its
// private fields.
struct RegistryEvents {
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto& c = *static_cast<Connection*>(data);
        if (std::string_view(interface) == wl_seat_interface.name) {
            if (c.seat_) return;  // the first seat is the session's
            // With 5 wanted, a compositor offering 3 gives 3 and one offering 9 gives 5.
            c.seat_version_ = std::min(version, c.seat_version_wanted_);
            c.seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, c.seat_version_));
        } else if (c.on_global_) {
            c.on_global_(registry, name, interface, version);
        }
    }
    static void global_remove(void*, wl_registry*, uint32_t) {}
};

namespace {
const wl_registry_listener kRegistry{RegistryEvents::global, RegistryEvents::global_remove};
}  // namespace

// When connecting fails, `slot` keeps what it held; otherwise its old connection is destroyed
// here.
Result<void> Connection::open(std::unique_ptr<Connection>& slot, std::uint32_t seat_version, OnGlobal on_global) {
    std::unique_ptr<Connection> c(new Connection());  // NOLINT(modernize-make-unique): the constructor is private
    c->seat_version_wanted_ = seat_version;
    c->on_global_ = std::move(on_global);
    c->display_ = wl_display_connect(nullptr);
    if (!c->display_) return Error("连不上 Wayland 合成器(WAYLAND_DISPLAY)");
    slot = std::move(c);
    return slot->list_globals();
}

Result<void> Connection::list_globals() {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    if (wl_display_roundtrip(display_) < 0) return Error("读取 Wayland 全局对象失败");
    if (!seat_) return Error("合成器没有提供 wl_seat");
    return voxlet_core::ok();
}

// The display goes last, since the seat and registry are objects of its connection.
Connection::~Connection() {
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

bool Connection::alive() const { return wl_display_get_error(display_) == 0; }

}  // namespace dictova::platform::wl
