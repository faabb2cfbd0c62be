#pragma once

#include "platform/session_user.hpp"

namespace dictova::platform::xdg {

// From the effective uid, SUDO_UID and PKEXEC_UID, and the owners of the session bus socket
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), XDG_RUNTIME_DIR and XAUTHORITY.
SessionOwnership read_session_ownership();

}  // namespace dictova::platform::xdg
