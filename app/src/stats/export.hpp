#pragma once
// The history as a file for other programs: CSV (UTF-8 with a byte order mark, so spreadsheet
// programs read the Chinese right; RFC 4180 quoting), JSON Lines (the history's own line format) or
// Markdown. Times are local.

#include "stats/stats.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dictova::stats {

enum class ExportFormat { Csv, Jsonl, Markdown };

std::optional<ExportFormat> export_format(std::string_view name);  // "csv", "jsonl", "md"
std::string_view file_extension(ExportFormat format);

// Builds the file record by record, oldest first.
class Exporter {
public:
    explicit Exporter(ExportFormat format);
    void add(const Record& record);
    // The text so far; take() hands it over and starts an empty one (to write in pieces).
    std::string take() { return std::exchange(out_, {}); }

private:
    ExportFormat format_;
    std::string out_;
};

// "2024-05-15 09:30:05" in the local time zone.
std::string local_time_text(std::uint64_t ts);

}  // namespace dictova::stats
