#pragma once
// Work for the GTK main thread, queued from any thread and run in the order it was queued.

#include "voxlet_core/error.hpp"

#include <functional>

namespace dictova::shell {

// Returns at once; the job runs on the thread that iterates the default GLib main context.
voxlet_core::Result<void> run_on_main(std::function<void()> job);

}  // namespace dictova::shell
