#pragma once
// The history commands beyond get_stats: search (a page at a time) and export, for the statistics
// page and dictova-cli alike.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/save_dialog.hpp"
#include "stats/export.hpp"
#include "stats/search.hpp"
#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace dictova::commands {

// The filter of a page's arguments: `query` (text), optional `from` and `to` (whole seconds since
// the epoch, `to` exclusive).
voxlet_core::Result<stats::SearchFilter> search_filter(const nlohmann::json& args);

// search_history: `query`, `from`, `to`, and optional `cursor` (from the previous page).
voxlet_core::Result<Json> search_history(const nlohmann::json& args);

// Every record that passes `filter`, oldest first, in `format`, handed to `write` in pieces.
// Answers how many records were written.
using ExportSink = std::function<voxlet_core::Result<void>(std::string_view piece)>;
voxlet_core::Result<std::uint64_t> export_history(const stats::SearchFilter& filter, stats::ExportFormat format,
                                                  const ExportSink& write);

// export_history: `format` ("csv", "jsonl", "md") and a filter as search_history takes; the file is
// the one the user picks. Answers {"path","count"}, or null when the user cancelled.
voxlet_core::Result<Json> export_to_chosen_file(platform::SaveDialog& dialog, const nlohmann::json& args);

// get_history_retention: {"keep_days": n or null (everything)}.
Json history_retention(const config::Settings& settings);

// set_history_retention: `days` (a whole number of days, or null / 0 for everything); saved, then
// older records go at once. Answers {"keep_days","removed"}.
voxlet_core::Result<Json> set_history_retention(const config::Settings& settings, const nlohmann::json& args);

// Removes the records older than the saved retention (nothing when everything is kept); logs.
void apply_history_retention(const config::Settings& settings);

// Whether retention should run again: it last ran at `last` (seconds since the epoch; none: not
// yet) and it is `now`. A day by the wall clock, so days the computer slept count; a clock set
// back runs it and starts the day anew.
bool retention_due(std::optional<std::uint64_t> last, std::uint64_t now);

// Applies retention now and then once a day for as long as `runtime` runs (it looks every hour).
void keep_history_retained(const boost::asio::any_io_executor& runtime, const config::Settings& settings);

}  // namespace dictova::commands
