#pragma once
// The compositor's list of windows (wlroots' foreign toplevel protocol), kept only to tell the
// application of the active window: terminals paste with another key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct wl_registry;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace dictova::platform::wlroots {

class Toplevels {
public:
    static constexpr char kInterface[] = "zwlr_foreign_toplevel_manager_v1";

    Toplevels() = default;
    Toplevels(const Toplevels&) = delete;
    Toplevels& operator=(const Toplevels&) = delete;
    ~Toplevels() { release(); }
    // Lets go of the protocol objects; before the connection closes.
    void release();

    // From a registry's global announcement; the list then arrives with the connection's events.
    void bind(wl_registry* registry, std::uint32_t name, std::uint32_t version);
    bool bound() const { return manager_ != nullptr; }
    // The application id of the window that has the focus, as of the events read so far.
    std::optional<std::string> active_app_id() const;

    struct Window {
        std::string app_id, pending_app_id;
        bool active = false, pending_active = false;
    };

private:
    friend struct ToplevelEvents;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Window> windows_;
};

}  // namespace dictova::platform::wlroots
