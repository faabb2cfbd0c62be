/*
 * Builds an export as one growing string in memory. The constructor writes what the format needs
 * at the top, and each add() appends one record in call order, so the output follows the order of
 * the calls.
 */
#include "stats/export.hpp"

#include <fmt/format.h>

#include <ctime>

namespace dictova::stats {

namespace {

// Quotes a value only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
void csv_field(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// An absent value becomes an empty cell, which keeps it distinct from a real 0.
std::string optional_number(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

std::string_view polished_text(const std::optional<bool>& p) {
    if (!p) return {};
    return *p ? "true" : "false";
}

// Characters that would turn into Markdown markup; escaped with a backslash they read as themselves.
void markdown_text(std::string& out, std::string_view text) {
    out += "> ";
    for (const char c : text) {
        // Dropping the carriage return makes CRLF count as a single line break.
        if (c == '\r') continue;
        if (c == '\n') {
            // A hard line break inside the quote.
            out += "\\\n> ";
            continue;
        }
        if (std::string_view("\\`*_[]<>#~|!").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += '\n';
}

std::string duration_text(std::uint64_t ms) {
    // Rounds to the nearest second before choosing units: 59499 ms gives 59 seconds, while 59500
    // ms gives 60 and so reads as 1 minute 0 seconds.
    const std::uint64_t s = (ms + 500) / 1000;
    if (s < 60) return fmt::format("{} 秒", s);
    const std::uint64_t m = s / 60;
    if (m < 60) return fmt::format("{} 分 {} 秒", m, s % 60);
    // From one hour on the seconds are dropped: 3661 s is 61 minutes, shown as 1 hour 1 minute.
    return fmt::format("{} 小时 {} 分", m / 60, m % 60);
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
    if (name == "csv") return ExportFormat::Csv;
    if (name == "jsonl") return ExportFormat::Jsonl;
    if (name == "md") return ExportFormat::Markdown;
    return std::nullopt;
}

std::string_view file_extension(ExportFormat format) {
    switch (format) {
        case ExportFormat::Csv: return "csv";
        case ExportFormat::Jsonl: return "jsonl";
        case ExportFormat::Markdown: return "md";
    }
    return "txt";
}

std::string local_time_text(std::uint64_t ts) {
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    // A time that cannot be converted is shown as the raw number.
    if (!::localtime_r(&t, &tm)) return std::to_string(ts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Exporter::Exporter(ExportFormat format) : format_(format) {
    switch (format) {
        // The leading bytes are the UTF-8 byte order mark, which lets spreadsheet programs
        // recognize the encoding. The column order must match the one in add().
        case ExportFormat::Csv: out_ = "\xEF\xBB\xBF" "time,ts,duration_ms,chars,latency_ms,polished,text\r\n"; break;
        case ExportFormat::Markdown: out_ = "# Dictova 听写记录\n"; break;
        case ExportFormat::Jsonl: break;
    }
}

void Exporter::add(const Record& r) {
    switch (format_) {
        case ExportFormat::Csv:
            // Only the text goes through csv_field(); the other columns are times, numbers or
            // true/false and never need quoting.
            out_ += fmt::format("{},{},{},{},{},{},", local_time_text(r.ts), r.ts, r.duration_ms, r.chars,
                                optional_number(r.latency_ms), polished_text(r.polished));
            csv_field(out_, r.text);
            out_ += "\r\n";
            break;
        case ExportFormat::Jsonl:
            // Texts come from a history that has been read as UTF-8, so this cannot fail.
            if (auto line = serialize_record(r)) out_ += *line + '\n';
            break;
        case ExportFormat::Markdown:
            out_ += fmt::format("\n## {}\n\n录音 {} · {} 字", local_time_text(r.ts), duration_text(r.duration_ms), r.chars);
            // Missing latency and polish values are left out of the line entirely.
            if (r.latency_ms) out_ += fmt::format(" · 耗时 {} ms", *r.latency_ms);
            if (r.polished) out_ += *r.polished ? " · 已润色" : " · 原文";
            out_ += "\n\n";
            markdown_text(out_, r.text);
            break;
    }
}

}  // namespace dictova::stats
