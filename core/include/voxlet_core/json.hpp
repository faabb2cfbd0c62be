#pragma once
// Strict JSON reading for outside input: one document, no duplicate member names, no trailing
// garbage. Services get compact JSON with sorted members, which nlohmann::json's dump() gives.

#include "voxlet_core/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace voxlet_core::json {

using Json = nlohmann::json;

// Fails on malformed JSON and on any object that names a member twice.
Result<Json> parse_strict(std::string_view text);

// Compact, members in ascending byte order of their names, UTF-8 as is.
std::string dump_compact(const Json& value);

}  // namespace voxlet_core::json
