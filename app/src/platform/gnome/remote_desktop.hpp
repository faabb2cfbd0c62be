#pragma once
// Key strokes on GNOME's Wayland session through the compositor's remote-desktop service on the
// session bus, the service its desktop portal fronts. One session serves every paste: a new
// session loses its first key and moves the focus when it stops.

#include "platform/key_synth.hpp"

#include <memory>
#include <mutex>

namespace dictova::platform::gnome {

// Whether the compositor's remote-desktop service is on the session bus.
bool remote_desktop_offered();

class RemoteDesktopSynthFactory final : public KeySynthFactory {
public:
    const char* name() const override;
    // The session is created on first use (early, at start: its first key is lost) and again once
    // the compositor has closed it.
    voxlet_core::Result<std::unique_ptr<KeySynth>> open() override;

    struct Session;

private:
    std::mutex mutex_;
    std::shared_ptr<Session> session_;
};

}  // namespace dictova::platform::gnome
