#pragma once
// Opening the desktop's own settings pages.

#include "voxlet_core/error.hpp"

namespace dictova::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Starts the keyboard settings and does not wait for them. The error's message is the
    // system's own text.
    virtual voxlet_core::Result<void> open_keyboard_settings() = 0;
};

}  // namespace dictova::platform
