#pragma once
// Named threads and start-up panics.

#include <string_view>

namespace voxlet_core {

// Names the calling thread for debuggers and `ps -L`. Linux keeps at most 15 bytes of a name, so
// a longer one is cut there ("session-orchestrator" shows as "session-orchest").
void set_current_thread_name(std::string_view name);

// Writes `message` (and `detail`, when given) to standard error as one line and aborts the process:
// for start-up failures that leave the program unusable.
[[noreturn]] void panic(std::string_view message, std::string_view detail = {});

}  // namespace voxlet_core
