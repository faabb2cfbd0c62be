#pragma once
// Who this process is, and who owns the desktop session it was started in.

#include <optional>

namespace dictova::platform {

struct SessionOwnership {
    unsigned uid = 0;                         // the effective user
    std::optional<unsigned> sudo_uid{};       // SUDO_UID: who ran sudo
    std::optional<unsigned> pkexec_uid{};     // PKEXEC_UID: who ran pkexec
    std::optional<unsigned> bus_owner{};      // owner of the session bus socket
    std::optional<unsigned> runtime_owner{};  // owner of XDG_RUNTIME_DIR
    std::optional<unsigned> xauthority_owner{};
};

}  // namespace dictova::platform
