#pragma once
// Starting the application when the user logs in, with the argument "--autostart".

#include "voxlet_core/error.hpp"

namespace dictova::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual voxlet_core::Result<void> enable() = 0;
    // Not being registered is no error.
    virtual voxlet_core::Result<void> disable() = 0;
};

}  // namespace dictova::platform
