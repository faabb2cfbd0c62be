#pragma once
// JSON reading for outside input: one document, no trailing garbage, nesting no deeper than
// kMaxDepth; the strict form also refuses duplicate member names. Services get compact JSON with
// sorted members, which nlohmann::json's dump() gives.

#include "voxlet_core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace voxlet_core::json {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this are refused while reading. The deepest document we
// really read (a recognition result: result, utterances, utterance, words, word) has six levels;
// 64 leaves ten times that, and keeps every recursive walk of an accepted document (dump, copy,
// compare, a test's printout) a few dozen frames deep on any thread, sanitizers included. The
// reader itself never recurses.
inline constexpr std::size_t kMaxDepth = 64;

// Fails on malformed JSON and on nesting deeper than kMaxDepth; a repeated member name keeps the
// last value. The error quotes at most a short excerpt of the input.
Result<Json> parse_bounded(std::string_view text);

// parse_bounded, and also fails on any object that names a member twice.
Result<Json> parse_strict(std::string_view text);

// Compact, members in ascending byte order of their names, UTF-8 as is.
std::string dump_compact(const Json& value);

}  // namespace voxlet_core::json
