#pragma once
// Unicode text helpers. Every function accepts any byte string: invalid UTF-8 never crashes
// them; where a character is needed it reads as U+FFFD.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace voxlet_core::text {

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view s);
// The same at the start only.
std::string_view trim_start(std::string_view s);

// True when something other than white space remains after trimming.
bool non_blank(std::string_view s);
inline bool is_blank(std::string_view s) { return !non_blank(s); }

// Number of Unicode scalar values; each invalid byte counts as one.
std::size_t scalar_count(std::string_view s);

// "<redacted>" for four scalars or fewer, else the first four and "…".
std::string secret_preview(std::string_view s);

// The quoted debug form used in log lines: "..." with \" \\ \n \t \r escaped, other control
// characters as \u{XX}; printable text (Chinese included) as is.
std::string debug_quote(std::string_view s);

// A duration as log lines and time-limit messages show it: the largest unit of s, ms, µs, ns that
// the duration reaches, the fraction without trailing zeros ("8s", "1.5s", "300ms", "250µs",
// "10ns"); a negative duration reads as 0ns.
std::string debug_duration(std::chrono::nanoseconds d);

// The bytes of the first `max_scalars` scalars of `s` (an invalid sequence counts as one, as in
// utf8_lossy), so a cut never splits a character.
std::string_view scalar_prefix(std::string_view s, std::size_t max_scalars);

// A glimpse of outside text of any size: its first `max_scalars` characters in debug_quote form,
// then "…" when something was cut.
inline constexpr std::size_t kExcerptLength = 80;
std::string excerpt(std::string_view s, std::size_t max_scalars = kExcerptLength);

// Text another program sent us, made fit to show and keep: decoded leniently, at most
// `max_scalars` characters, then "…" when something was cut. Service error bodies can be megabytes.
inline constexpr std::size_t kServiceTextLength = 300;
std::string clip(std::string_view s, std::size_t max_scalars = kServiceTextLength);

// Decodes leniently: each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace voxlet_core::text
