// SQLite: one connection, one writer. A transaction takes the file's write lock at its start
// (BEGIN IMMEDIATE), so a read-then-write inside it cannot race another process (an admin command
// against the same file); the busy timeout makes such a process wait instead of failing.

#include "db/database.hpp"

#include <sqlite3.h>

#include <mutex>

namespace dictova::relay::db {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Borrows the handle and does not close it, so several of these can wrap one database.
class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}

    Result<Rows> exec(std::string_view sql, const Params& params) override {
        sqlite3_stmt* raw = nullptr;
        // The length is passed, so the view needs no terminator. Only the first statement in the
        // text is compiled; whatever follows it is ignored.
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            return failure("prepare");
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
        // Placeholders are named $1, $2 …: bound by name, since SQLite numbers them by first use.
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Index 0 binds "$1", index 1 binds "$2".
            const std::string name = "$" + std::to_string(i + 1);
            const int at = sqlite3_bind_parameter_index(raw, name.c_str());
            // A parameter that the statement does not mention is skipped without an error.
            if (at == 0) continue;
            int rc = SQLITE_OK;
            // Integers are bound as integers, not as text, so they keep their type in comparisons
            // and arithmetic. SQLITE_TRANSIENT below makes SQLite copy the text.
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) rc = sqlite3_bind_int64(raw, at, *n);
            else if (const auto* s = std::get_if<std::string>(&params[i]))
                rc = sqlite3_bind_text(raw, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            else rc = sqlite3_bind_null(raw, at);
            if (rc != SQLITE_OK) return failure("bind");
        }
        Rows rows;
        while (true) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return failure("step");
            Row row;
            const int n = sqlite3_column_count(raw);
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(raw, c)) {
                    case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, c))); break;
                    case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
                    // Text, floats and blobs all end up as strings. The length is read after
                    // sqlite3_column_text, because that call may convert the value and change its
                    // byte count.
                    default: {
                        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                        row.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    // sqlite3_errmsg describes the latest call on the handle, so this has to run before another
    // call replaces the message.
    Error failure(const char* stage) const { return Error(std::string("SQLite ") + stage + ": " + sqlite3_errmsg(db_)); }
    sqlite3* db_;
};

class Sqlite final : public Database {
public:
    explicit Sqlite(sqlite3* db) : db_(db), conn_(db) {}
    ~Sqlite() override { sqlite3_close_v2(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // The mutex is held for the whole transaction, because one connection can have only one open
    // at a time. A body must work through the Connection it is given: calling transaction() or
    // exec() on the same Database would lock the mutex again from the same thread.
    Result<void> transaction(const std::function<Result<void>(Connection&)>& body) override {
        const std::lock_guard lock(mutex_);
        if (auto b = conn_.exec("BEGIN IMMEDIATE", {}); !b) return std::move(b).error().context("数据库事务开始失败");
        auto r = body(conn_);
        // The result of ROLLBACK is ignored, since SQLite may already have rolled back by itself
        // after some errors.
        if (!r) {
            (void)conn_.exec("ROLLBACK", {});
            return r;
        }
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail;
        // hence the rollback before the error is returned.
        if (auto c = conn_.exec("COMMIT", {}); !c) {
            (void)conn_.exec("ROLLBACK", {});
            return std::move(c).error().context("数据库事务提交失败");
        }
        return voxlet_core::ok();
    }
    std::string_view lock_rows() const override { return ""; }
    std::string_view migration_lock() const override { return ""; }
    std::string_view kind() const override { return "sqlite"; }

private:
    sqlite3* db_;
    SqliteConnection conn_;
    std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<Database>> open_sqlite(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // Built before the close, because sqlite3_errmsg reads from the handle. The handle is null
        // when SQLite could not allocate it, and then the text comes from the result code.
        Error e(std::string("打不开 SQLite 数据库 ") + path, {raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
        sqlite3_close_v2(raw);
        return e;
    }
    auto db = std::make_unique<Sqlite>(raw);
    // Another connection's lock is waited for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    SqliteConnection setup(raw);
    // foreign_keys applies per connection and is normally off in SQLite; without it the REFERENCES
    // clauses in the schema would not be enforced.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
        if (auto p = setup.exec(pragma, {}); !p) return std::move(p).error().context("SQLite 设置失败");
    return std::unique_ptr<Database>(std::move(db));
}

}  // namespace dictova::relay::db
