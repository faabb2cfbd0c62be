#pragma once
// Turning a GLib error into ours.

#include "voxlet_core/error.hpp"

#include <glib.h>

namespace dictova::platform::glib {

// Takes ownership of `err` (may be null: then `fallback` is the message) and frees it.
inline voxlet_core::Error take_gerror(GError* err, const char* fallback) {
    voxlet_core::Error e(err && err->message ? err->message : fallback);
    if (err) g_error_free(err);
    return e;
}

}  // namespace dictova::platform::glib
