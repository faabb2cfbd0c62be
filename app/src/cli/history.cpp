/*
 * Searches the dictation history or exports it from the command line. `run_history` checks the
 * subcommand, lets `parse` fill an `Options` with words, format and date range, and then either
 * prints the matching records or streams the export piece by piece. Records go to `out`; counts
 * and problems go to `err`, so a redirected export holds nothing but data.
 */
#include "cli/history.hpp"

#include "commands/history.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <ostream>
#include <string>

namespace dictova::cli {

namespace {

constexpr std::string_view kHistoryUsage =
    "用法:\n"
    "  dictova-cli history search 词语… [--from 日期] [--to 日期]          按词语搜索听写记录,新的在前\n"
    "  dictova-cli history export --format csv|jsonl|md [--from 日期] [--to 日期]   导出到标准输出\n"
    "日期为本地日期 YYYY-MM-DD,含首尾两天。\n";

// Returns the usage status so that callers can report and leave in one statement.
int usage(std::ostream& err, std::string_view problem) {
    err << "dictova-cli: " << problem << "\n" << kHistoryUsage;
    return 2;
}

bool digits(std::string_view s, int& value) {
    // Comparing with the end rejects `1x`, where parsing stops at the x. The empty test is needed
    // because there the start is also the end, and the comparison alone would pass.
    return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), value).ptr == s.data() + s.size();
}

// What both subcommands share: the date range and the words or format.
struct Options {
    std::string words;
    std::optional<std::string_view> format;
    stats::SearchFilter filter;
};

// Returns the problem as text, or none when all arguments were understood. A repeated option
// overwrites its earlier value, while search words add up, joined by spaces.
std::optional<std::string> parse(std::span<const std::string_view> args, bool search, Options& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        // In a search `--format` takes no value and falls through to the error for extra
        // arguments.
        const bool takes_value = arg == "--from" || arg == "--to" || (!search && arg == "--format");
        if (takes_value) {
            if (i + 1 >= args.size()) return fmt::format("{} 后缺少值", arg);
            const auto value = args[++i];
            if (arg == "--format") {
                o.format = value;
                continue;
            }
            // `--to 2024-05-15` stores the start of 16 May, so the named day is covered to its
            // end.
            const auto day = local_day_start(value, arg == "--to" ? 1 : 0);
            if (!day) return fmt::format("日期 {} 不是 YYYY-MM-DD 格式的有效日期", value);
            (arg == "--from" ? o.filter.from : o.filter.to) = *day;
        } else if (arg.starts_with("--") || !search) {
            return fmt::format("多余的参数 {}", arg);
        } else {
            if (!o.filter.words.empty()) o.filter.words += ' ';
            o.filter.words += arg;
        }
    }
    return std::nullopt;
}

void print_result(std::ostream& out, const stats::Record& r) {
    out << stats::local_time_text(r.ts) << "  ";
    // Further lines of a text indented under its first, so each result stays one block.
    for (char c : r.text) {
        out << c;
        if (c == '\n') out << "                     ";
    }
    out << "\n";
}

}  // namespace

std::optional<std::uint64_t> local_day_start(std::string_view date, int days_later) {
    int y = 0, m = 0, d = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date.substr(0, 4), y) ||
        !digits(date.substr(5, 2), m) || !digits(date.substr(8, 2), d))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // Leaves it to `mktime` to work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::tm check = tm;
    // `timegm` normalises impossible dates, so a changed day or month gives them away: 2024-02-30
    // comes back as 1 March. Working in UTC keeps clock changes out of the test.
    if (::timegm(&check) == -1 || check.tm_mday != d || check.tm_mon != m - 1) return std::nullopt;  // 2月30日
    // Moves the calendar day instead of adding 86400 seconds, because a day with a clock change is
    // not 24 hours long. `mktime` carries over month ends: 31 May plus 1 becomes 1 June.
    tm.tm_mday += days_later;
    const std::time_t t = std::mktime(&tm);
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

int run_history(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err, "history 需要子命令 search 或 export");
    const auto sub = args[0];
    if (sub != "search" && sub != "export") return usage(err, fmt::format("未知的 history 子命令 {}", sub));
    const bool search = sub == "search";
    Options o;
    if (auto problem = parse(args.subspan(1), search, o)) return usage(err, *problem);

    if (search) {
        // Dates alone do not make a search: at least one term must remain after the words are
        // split.
        if (stats::search_terms(o.filter.words).empty()) return usage(err, "缺少要搜索的词语");
        const auto total = stats::with_history([&](stats::HistoryIndex& index) {
            const auto found = stats::matching(index, o.filter);
            for (auto it = found.rbegin(); it != found.rend(); ++it)  // NOLINT(modernize-loop-convert): no views::reverse in clang 14
                print_result(out, index.record(*it));
            return found.size();
        });
        err << fmt::format("共 {} 条\n", total);
        return 0;
    }

    if (!o.format) return usage(err, "缺少 --format");
    const auto format = stats::export_format(*o.format);
    if (!format) return usage(err, fmt::format("不支持的格式 {}(可选 csv、jsonl、md)", *o.format));
    auto count = commands::export_history(o.filter, *format, [&](std::string_view piece) -> voxlet_core::Result<void> {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // Hands a failed write back to the export as an error, which ends in status 1 below.
        if (!out) return voxlet_core::Error("写入标准输出失败");
        return voxlet_core::ok();
    });
    out.flush();
    if (!count) {
        err << fmt::format("dictova-cli: 导出失败:{:#}\n", count.error());
        return 1;
    }
    err << fmt::format("已导出 {} 条记录\n", *count);
    return 0;
}

}  // namespace dictova::cli
