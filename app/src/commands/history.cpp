/*
 * Searches, exports and prunes the dictation history. Search and export share one argument parser,
 * search_filter, and work on the index that stats::with_history hands them. Export passes its
 * output to a sink in pieces; the variant for a chosen file gathers them in memory and writes the
 * file in one go. Pruning is reached in two ways: a change of the setting, which returns failures
 * to the caller, and a background coroutine, which checks every hour whether a day has passed and
 * only logs them.
 */
#include "commands/history.hpp"

#include "commands/local.hpp"
#include "stats/prune.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;
namespace asio = boost::asio;

namespace {

// JSON from a page parses whole numbers as unsigned; JSON built in code may hold them signed.
bool whole_non_negative(const nlohmann::json& v) {
    // The unsigned test comes first because a value beyond the int64 range could turn negative in
    // the signed read. Floating-point numbers fail both tests, so 3.0 is refused.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Absent and null both mean "no limit" and succeed with an empty optional; only a present value of
// the wrong kind is an error.
Result<std::optional<std::uint64_t>> seconds_arg(const nlohmann::json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!whole_non_negative(*it)) return Error(fmt::format("参数 {} 应为不小于 0 的整数秒", name));
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

}  // namespace

Result<stats::SearchFilter> search_filter(const nlohmann::json& args) {
    stats::SearchFilter filter;
    if (const auto it = args.find("query"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return Error("参数 query 应为文本");
        filter.words = it->get<std::string>();
    }
    auto from = seconds_arg(args, "from");
    if (!from) return std::move(from).error();
    auto to = seconds_arg(args, "to");
    if (!to) return std::move(to).error();
    filter.from = *from;
    filter.to = *to;
    return filter;
}

Result<Json> search_history(const nlohmann::json& args) {
    auto filter = search_filter(args);
    if (!filter) return std::move(filter).error();
    std::optional<std::string> cursor;
    if (const auto it = args.find("cursor"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return Error("参数 cursor 应为文本");
        cursor = it->get<std::string>();
    }
    // The cursor is passed on uninterpreted; stats::search gives it meaning and supplies the next
    // one.
    auto page = stats::with_history([&](stats::HistoryIndex& index) { return stats::search(index, *filter, cursor); });
    if (!page) return std::move(page).error();
    Json results = Json::array();
    for (const auto& r : page->results) results.push_back(to_json(r));
    // The next_cursor key is present in each answer, as null when the search gives none.
    return Json{{"total", page->total},
                {"results", std::move(results)},
                {"next_cursor", page->next_cursor ? Json(*page->next_cursor) : Json(nullptr)}};
}

Result<std::uint64_t> export_history(const stats::SearchFilter& filter, stats::ExportFormat format,
                                     const ExportSink& write) {
    // The sink runs inside this callback, so a slow one lengthens the time the index is in use.
    return stats::with_history([&](stats::HistoryIndex& index) -> Result<std::uint64_t> {
        const auto found = stats::matching(index, filter);
        stats::Exporter exporter(format);
        // A threshold of 1,048,576 bytes, not a cap: 1,000,000 bytes waiting plus a record of
        // 100,000 go out as one piece of 1,100,000.
        constexpr std::size_t kPiece = 1 << 20;
        std::string piece;
        for (const auto i : found) {
            exporter.add(index.record(i));
            // An empty buffer takes over the exporter's string instead of copying it.
            if (piece.empty()) piece = exporter.take();
            else piece += exporter.take();
            if (piece.size() >= kPiece) {
                // A failing sink ends the export at once; pieces it already received are not taken
                // back.
                if (auto w = write(piece); !w) return std::move(w).error();
                piece.clear();
            }
        }
        // Collects whatever the exporter still holds after the last record. With no match the loop
        // is skipped and this is the only take.
        piece += exporter.take();
        if (!piece.empty()) {
            if (auto w = write(piece); !w) return std::move(w).error();
        }
        return found.size();
    });
}

// Format and filter are checked before the dialog opens, so bad arguments never make the user pick
// a file in vain.
Result<Json> export_to_chosen_file(platform::SaveDialog& dialog, const nlohmann::json& args) {
    const auto format_arg = args.find("format");
    const auto format = format_arg != args.end() && format_arg->is_string()
                            ? stats::export_format(format_arg->get<std::string>())
                            : std::nullopt;
    if (!format) return Error("导出格式应为 csv、jsonl 或 md");
    auto filter = search_filter(args);
    if (!filter) return std::move(filter).error();

    const std::string suggested = fmt::format("Dictova 听写记录.{}", stats::file_extension(*format));
    const auto path = dialog.choose("导出听写记录", suggested);
    if (!path) return Json(nullptr);

    // Holds the whole export, since write_atomically takes the complete contents. An export that
    // fails midway therefore returns before the chosen file is touched.
    std::string bytes;
    auto count = export_history(*filter, *format, [&](std::string_view piece) -> Result<void> {
        bytes += piece;
        return voxlet_core::ok();
    });
    if (!count) return Error(fmt::format("导出失败:{:#}", count.error()));
    // Mode 0600 limits the file to its owner, as dictated text can be private.
    if (auto written = voxlet_core::fs::write_atomically(*path, bytes, 0600); !written)
        return Error(fmt::format("导出失败:{:#}", written.error()));
    log::out("[commands] 已导出 {} 条记录到 {}", *count, path->string());
    return Json{{"path", path->string()}, {"count", *count}};
}

namespace {

// A clock set before 1970 gives a negative count, which is held at 0 so that the unsigned cast
// cannot wrap to a huge time.
std::uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
}

Json keep_days_json(std::optional<std::uint64_t> days) {
    return days && *days > 0 ? Json(*days) : Json(nullptr);
}

// Without a limit this succeeds with an empty result and does not even look up the history file.
Result<stats::PruneResult> prune_to(std::optional<std::uint64_t> days) {
    if (!days || *days == 0) return stats::PruneResult{};
    auto path = stats::history_file();
    if (!path) return Error("HOME 环境变量未设置,无法定位历史文件");
    auto pruned = stats::prune(*path, *days, now_seconds());
    if (pruned && pruned->removed > 0)
        log::out("[stats] 按保留 {} 天的设置删除了 {} 条较早的记录", *days, pruned->removed);
    return pruned;
}

}  // namespace

Json history_retention(const config::Settings& settings) {
    // A configuration that cannot be read counts as an empty one, so the answer is then null.
    const auto raw = settings.read_raw().value_or(config::RawConfig{});
    return Json{{"keep_days", keep_days_json(raw.history_keep_days)}};
}

Result<Json> set_history_retention(const config::Settings& settings, const nlohmann::json& args) {
    std::optional<std::uint64_t> days;
    if (const auto it = args.find("days"); it != args.end() && !it->is_null()) {
        if (!whole_non_negative(*it)) return Error("参数 days 应为不小于 0 的整数天数,或 null");
        days = it->get<std::uint64_t>();
        // 0 is stored as an empty setting, leaving one form for "keep everything".
        if (*days == 0) days.reset();
    }
    // Saved before pruning: if saving fails no record is deleted, and if pruning fails the new
    // limit stands for a later run to apply.
    auto saved = settings.update([&](config::RawConfig& raw) { raw.history_keep_days = days; });
    if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
    auto pruned = prune_to(days);
    if (!pruned) return Error(fmt::format("清理历史记录失败:{:#}", pruned.error()));
    return Json{{"keep_days", keep_days_json(days)}, {"removed", pruned->removed}};
}

void apply_history_retention(const config::Settings& settings) {
    // An unreadable configuration yields no limit, so nothing is deleted on a guess.
    const auto raw = settings.read_raw().value_or(config::RawConfig{});
    if (auto pruned = prune_to(raw.history_keep_days); !pruned)
        log::err("[stats] 按保留天数清理历史记录失败(历史未改动):{:#}", pruned.error());
}

bool retention_due(std::optional<std::uint64_t> last, std::uint64_t now) {
    constexpr std::uint64_t kDay = 24 * 60 * 60;
    // With last = 100,000 the next run is due at 186,400, or at once if the clock reads 99,999.
    // Testing now < *last first keeps the unsigned subtraction from going below zero.
    return !last || now < *last || now - *last >= kDay;
}

namespace {

asio::awaitable<void> retain_daily(const config::Settings& settings) {
    // Hourly looks at the wall clock: a timer of a whole day would not count the hours asleep.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Empty at first, so the first pass prunes at once. It lives only in memory, so each start of
    // the coroutine prunes again.
    std::optional<std::uint64_t> last;
    for (;;) {
        const auto now = now_seconds();
        if (retention_due(last, now)) {
            apply_history_retention(settings);
            // Set even after a failed prune, which is thus tried again a day later and not every
            // hour.
            last = now;
        }
        timer.expires_after(std::chrono::hours(1));
        // as_tuple delivers a cancelled wait as a value, so the loop ends quietly instead of
        // throwing.
        const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

// Returns at once. The coroutine keeps only a reference to `settings`, which must outlive it.
void keep_history_retained(const boost::asio::any_io_executor& runtime, const config::Settings& settings) {
    asio::co_spawn(runtime, retain_daily(settings), asio::detached);
}

}  // namespace dictova::commands
