#include "commands/history.hpp"

#include "commands/local.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

Result<std::optional<std::uint64_t>> seconds_arg(const nlohmann::json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!it->is_number_unsigned()) return Error(fmt::format("参数 {} 应为不小于 0 的整数秒", name));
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
    auto page = stats::with_history([&](stats::HistoryIndex& index) { return stats::search(index, *filter, cursor); });
    if (!page) return std::move(page).error();
    Json results = Json::array();
    for (const auto& r : page->results) results.push_back(to_json(r));
    return Json{{"total", page->total},
                {"results", std::move(results)},
                {"next_cursor", page->next_cursor ? Json(*page->next_cursor) : Json(nullptr)}};
}

Result<std::uint64_t> export_history(const stats::SearchFilter& filter, stats::ExportFormat format,
                                     const ExportSink& write) {
    return stats::with_history([&](stats::HistoryIndex& index) -> Result<std::uint64_t> {
        const auto found = stats::matching(index, filter);
        stats::Exporter exporter(format);
        constexpr std::size_t kPiece = 1 << 20;
        std::string piece;
        for (const auto i : found) {
            exporter.add(index.record(i));
            if (piece.empty()) piece = exporter.take();
            else piece += exporter.take();
            if (piece.size() >= kPiece) {
                if (auto w = write(piece); !w) return std::move(w).error();
                piece.clear();
            }
        }
        piece += exporter.take();
        if (!piece.empty()) {
            if (auto w = write(piece); !w) return std::move(w).error();
        }
        return found.size();
    });
}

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

    std::string bytes;
    auto count = export_history(*filter, *format, [&](std::string_view piece) -> Result<void> {
        bytes += piece;
        return voxlet_core::ok();
    });
    if (!count) return Error(fmt::format("导出失败:{:#}", count.error()));
    if (auto written = voxlet_core::fs::write_atomically(*path, bytes, 0600); !written)
        return Error(fmt::format("导出失败:{:#}", written.error()));
    log::out("[commands] 已导出 {} 条记录到 {}", *count, path->string());
    return Json{{"path", path->string()}, {"count", *count}};
}

}  // namespace dictova::commands
