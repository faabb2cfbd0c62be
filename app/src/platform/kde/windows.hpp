#pragma once
// KWin's list of windows (org_kde_plasma_window_management), kept only to tell the application of
// the active window: terminals paste with another key. KWin offers the protocol to the programs a
// desktop entry grants it to, as with its fake input.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct wl_registry;
struct org_kde_plasma_window_management;
struct org_kde_plasma_window;

namespace dictova::platform::kde {

class PlasmaWindows {
public:
    static constexpr char kInterface[] = "org_kde_plasma_window_management";

    PlasmaWindows() = default;
    PlasmaWindows(const PlasmaWindows&) = delete;
    PlasmaWindows& operator=(const PlasmaWindows&) = delete;
    ~PlasmaWindows() { release(); }
    // Lets go of the protocol objects; before the connection closes.
    void release();

    // From a registry's global announcement; the windows then arrive with the connection's events.
    void bind(wl_registry* registry, std::uint32_t name, std::uint32_t version);
    bool bound() const { return manager_ != nullptr; }
    // The application id of the window that has the focus, as of the events read so far.
    std::optional<std::string> active_app_id() const;
    // False while a window announced has not told its state yet: that takes another round trip.
    bool settled() const;

    struct Window {
        std::string app_id;
        bool active = false;
        bool told = false;
    };

private:
    friend struct PlasmaWindowEvents;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::map<org_kde_plasma_window*, Window> windows_;
};

}  // namespace dictova::platform::kde
