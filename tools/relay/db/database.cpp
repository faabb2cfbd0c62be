/*
 * Converts cell values leniently and picks a backend by address prefix. The conversions fall back
 * to 0, nullopt or "" instead of failing, so a caller that must tell null from zero needs
 * as_opt_int. Database::exec wraps transaction, so one statement gets the locking and rollback of
 * a longer body.
 */
#include "db/database.hpp"

#include <thread>

namespace dictova::relay::db {

using voxlet_core::Error;
using voxlet_core::Result;

std::int64_t as_int(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return 0;
}

std::optional<std::int64_t> as_opt_int(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return std::nullopt;
}

std::string as_text(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "";
}

Result<Rows> Database::exec(std::string_view sql, const Params& params) {
    Rows rows;
    auto done = transaction([&](Connection& c) -> Result<void> {
        auto r = c.exec(sql, params);
        if (!r) return std::move(r).error();
        // Replaces rather than appends, so a body that the backend runs again leaves only its last
        // run's rows.
        rows = std::move(*r);
        return voxlet_core::ok();
    });
    if (!done) return std::move(done).error();
    return rows;
}

Result<std::unique_ptr<Database>> open(const std::string& url) {
    if (url.starts_with("sqlite:")) {
        const std::string path = url.substr(7);
        if (path.empty()) return Error("数据库地址缺少文件路径: sqlite:PATH");
        return open_sqlite(path);
    }
    // hardware_concurrency may report 0, which gives 2 connections; 8 threads give 16.
    if (url.starts_with("postgresql://") || url.starts_with("postgres://"))
        return open_postgresql(url, std::max(2U, std::thread::hardware_concurrency() * 2));
    return Error("不认识的数据库地址(应为 sqlite:PATH 或 postgresql://…)");
}

}  // namespace dictova::relay::db
