#pragma once
// The usage history: history.jsonl beside config.json, one compact JSON record per line, only ever
// appended to. Nothing is kept in memory.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::stats {

struct Record {
    std::uint64_t ts = 0;           // seconds since the Unix epoch
    std::uint64_t duration_ms = 0;  // length of the recording
    std::uint64_t chars = 0;        // Unicode scalar values in `text`
    std::string text;
    // Newer records only; absent in older ones, and ignored when of the wrong type.
    std::optional<std::uint64_t> latency_ms{};  // from the stop tap to the text handed to the paste
    std::optional<bool> polished{};             // false: the raw transcript was kept

    bool operator==(const Record&) const = default;
};

struct Summary {
    std::uint64_t total_count = 0;
    std::uint64_t total_duration_ms = 0;
    std::uint64_t total_chars = 0;

    bool operator==(const Summary&) const = default;
};

// history.jsonl in the data directory; none without one.
std::optional<std::filesystem::path> history_file();

// Appends one line with a single write; the file is created 0600.
voxlet_core::Result<void> append(const Record& record);

// Every good record, oldest first. Never fails: bad lines are skipped and logged with their line
// numbers; a missing file is an empty history.
std::vector<Record> load();

// Deletes the history and its index; a missing file is success.
voxlet_core::Result<void> clear();

// One history line without its "\n": {"ts":…,"duration_ms":…,"chars":…,"text":"…"}, then
// "latency_ms" and "polished" when known; older readers skip those.
voxlet_core::Result<std::string> serialize_record(const Record& record);

// Strict: the four keys present once each with their types; other keys ignored. "latency_ms" and
// "polished" are taken when they have their type and appear once, and left out otherwise.
voxlet_core::Result<Record> parse_record(std::string_view line);

// The records of a whole history text, logging each bad line with its number (counted from 1,
// blank lines included).
std::vector<Record> parse_history(std::string_view text);

Summary summarize(const std::vector<Record>& records);

}  // namespace dictova::stats
