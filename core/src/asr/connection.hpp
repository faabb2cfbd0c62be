#pragma once
// What one recognition needs of its WebSocket beyond the public frame calls.

#include "voxlet_core/asr/client.hpp"

namespace voxlet_core::asr::client {

// Drops the connection without a close handshake: a read or write in flight ends at once.
void drop(Connection& connection) noexcept;

}  // namespace voxlet_core::asr::client
