#pragma once
// What a release must show before it is offered or installed, beyond a good signature: the
// manifest is unsigned, so each of its claims that matters is tied to something that is.

#include "voxlet_core/error.hpp"

#include <string_view>

namespace dictova::update {

// Programs for the self-update are signed with the trusted comment
// "dictova <version> <platform> program" (platform as the manifest keys it, e.g. "linux-x86_64"):
// only that exact text, naming the manifest's version and this platform, lets the manifest's
// claims stand. No other file signed for that version (a package for another machine, a
// Debian package) passes for the program.
voxlet_core::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view manifest_version,
                                               std::string_view platform);

// https anywhere; plain http only to this machine (127.0.0.0/8, ::1, "localhost").
voxlet_core::Result<void> check_transport(std::string_view url);

// A 64-bit ELF executable (or position-independent executable) for this machine's architecture.
voxlet_core::Result<void> check_executable(std::string_view bytes);

}  // namespace dictova::update
