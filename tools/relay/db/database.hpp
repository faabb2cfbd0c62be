#pragma once
// The relay's two databases behind one small interface: SQL with $1, $2 … placeholders, rows of
// integers, texts and nulls, and transactions that a body runs inside. The SQL is written once;
// the backends differ only in how a transaction locks (SQLite: the whole file; PostgreSQL: the rows
// a SELECT … FOR UPDATE names) and in `lock_rows()`.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dictova::relay::db {

using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Params = std::vector<Value>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

std::int64_t as_int(const Value& v);                 // 0 for null or text
std::string as_text(const Value& v);                 // "" for null; digits for an integer
std::optional<std::int64_t> as_opt_int(const Value& v);

class Connection {
public:
    virtual ~Connection() = default;
    // One statement; its rows (RETURNING included).
    virtual voxlet_core::Result<Rows> exec(std::string_view sql, const Params& params = {}) = 0;
};

class Database {
public:
    virtual ~Database() = default;
    // Runs `body` in one transaction: committed when it succeeds, rolled back when it fails.
    virtual voxlet_core::Result<void> transaction(const std::function<voxlet_core::Result<void>(Connection&)>& body) = 0;
    // Appended to a SELECT that reads rows it is about to change (" FOR UPDATE", or "" where the
    // transaction already holds the whole database).
    virtual std::string_view lock_rows() const = 0;
    // A statement that keeps two processes from migrating at once, inside the transaction; or "".
    virtual std::string_view migration_lock() const = 0;
    virtual std::string_view kind() const = 0;  // "sqlite", "postgresql"

    // One statement in a transaction of its own.
    voxlet_core::Result<Rows> exec(std::string_view sql, const Params& params = {});
};

// "sqlite:PATH" or "postgresql://…" / "postgres://…".
voxlet_core::Result<std::unique_ptr<Database>> open(const std::string& url);

voxlet_core::Result<std::unique_ptr<Database>> open_sqlite(const std::string& path);
voxlet_core::Result<std::unique_ptr<Database>> open_postgresql(const std::string& conninfo, std::size_t connections);

}  // namespace dictova::relay::db
