#pragma once
// What this session offers, as the choice of platform methods needs it.

#include "platform/desktop_methods.hpp"

namespace dictova::platform::wl {

// Reads the environment and, where WAYLAND_DISPLAY names a compositor that answers, the globals it
// advertises.
SessionFacts probe_session();

}  // namespace dictova::platform::wl
