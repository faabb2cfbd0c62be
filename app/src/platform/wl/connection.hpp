#pragma once
// A client connection to the session's compositor and its seat, as every Wayland adapter opens
// one: connect, list the globals in one round trip, bind the seat. The adapter lets go of what it
// bound through the connection before the connection goes.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

struct wl_display;
struct wl_registry;
struct wl_seat;

namespace dictova::platform::wl {

class Connection {
public:
    // Each global but the seat, as the compositor announces it: during `open`'s round trip, and
    // later ones as the connection's events are read.
    using OnGlobal = std::function<void(wl_registry* registry, std::uint32_t name, std::string_view interface,
                                        std::uint32_t version)>;

    // Connects to WAYLAND_DISPLAY's compositor into `slot` (there before anything is bound, so a
    // failure part-way still leaves it to go last), then lists the globals in one round trip:
    // binds the first seat at `seat_version` or the compositor's own, whichever is lower, and hands
    // the rest to `on_global`. An error when the compositor offers no seat.
    static voxlet_core::Result<void> open(std::unique_ptr<Connection>& slot, std::uint32_t seat_version,
                                          OnGlobal on_global);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    std::uint32_t seat_version() const { return seat_version_; }
    // False once the compositor reported an error or the connection broke.
    bool alive() const;

private:
    Connection() = default;
    voxlet_core::Result<void> list_globals();
    friend struct RegistryEvents;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::uint32_t seat_version_ = 0;
    std::uint32_t seat_version_wanted_ = 0;
    OnGlobal on_global_;
};

}  // namespace dictova::platform::wl
