// PostgreSQL: a small pool of connections, one per transaction at a time. Rows a transaction is
// about to change are locked by SELECT … FOR UPDATE, so two relay processes on one database take
// turns on an account. A transaction that loses a deadlock or a serialization race is run again.

#include "db/database.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace dictova::relay::db {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Columns of these types become integers in a Row. Other types, booleans included, arrive as text,
// so a true boolean reads as "t".
constexpr Oid kInt8 = 20, kInt4 = 23, kInt2 = 21;

// Distinguished from other failures: the transaction may simply be run again.
constexpr std::string_view kRetryMarker = "(可重试)";

// Owns its PGconn: the destructor closes it, and copying is off so that it is not closed twice.
class PgConnection final : public Connection {
public:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* raw() const { return conn_; }

    // Sends parameters as text with no declared types, so the server infers each type from its
    // place in the SQL. Results come back as text too.
    Result<Rows> exec(std::string_view sql, const Params& params) override {
        // Sized once, before any c_str() is taken: values points into these strings, and a
        // reallocation could leave those pointers dangling.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // The pointer stays null, which libpq sends as SQL NULL; an empty string would be a
            // different value.
            if (std::holds_alternative<std::monostate>(params[i])) continue;
            texts[i] = as_text(params[i]);
            values[i] = texts[i].c_str();
        }
        // libpq needs a terminated string, and a string_view may be a slice of a longer text, as
        // the migration statements are.
        const std::string statement(sql);
        std::unique_ptr<PGresult, decltype(&PQclear)> res(
            PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                         nullptr, 0),
            &PQclear);
        // libpq returns no result at all when it runs out of memory or cannot send; that counts as
        // a fatal error.
        const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
            const std::string code = state ? state : "";
            std::string message = PQerrorMessage(conn_);
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            // 40001 is a serialization failure and 40P01 a detected deadlock. The marker travels
            // in the message text, where transaction() looks for it.
            if (code == "40001" || code == "40P01") message += std::string(" ") + std::string(kRetryMarker);
            return Error("PostgreSQL: " + message);
        }
        Rows rows;
        const int n = PQntuples(res.get()), cols = PQnfields(res.get());
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(res.get(), r, c)) {
                    row.emplace_back(std::monostate{});
                    continue;
                }
                const char* text = PQgetvalue(res.get(), r, c);
                const Oid type = PQftype(res.get(), c);
                if (type == kInt8 || type == kInt4 || type == kInt2) row.emplace_back(std::int64_t{std::strtoll(text, nullptr, 10)});
                else row.emplace_back(std::string(text, static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    PGconn* conn_;
};

class Postgres final : public Database {
public:
    Postgres(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

    // Fills the pool with its first connection without locking, so it has to run before other
    // threads can reach the object.
    Result<void> connect_first() {
        auto c = connect();
        if (!c) return std::move(c).error();
        idle_.push_back(std::move(*c));
        ++open_;
        return voxlet_core::ok();
    }

    // Runs the body up to five times, attempts 0 to 4, and repeats only after an error that
    // carries the retry marker. The body must therefore bear repetition: results it leaves outside
    // have to be overwritten, not accumulated.
    Result<void> transaction(const std::function<Result<void>(Connection&)>& body) override {
        for (int attempt = 0;; ++attempt) {
            auto conn = take();
            if (!conn) return std::move(conn).error();
            auto r = run(**conn, body);
            // Given back before the result is examined, so a repeat queues for a connection like
            // any other caller.
            give_back(std::move(*conn));
            if (r || attempt >= 4 || r.error().message().find(kRetryMarker) == std::string::npos) return r;
        }
    }
    std::string_view lock_rows() const override { return " FOR UPDATE"; }
    // The lock lasts until the transaction ends, so a second process waits here until the first
    // has committed or rolled back.
    std::string_view migration_lock() const override { return "SELECT pg_advisory_xact_lock(7412001)"; }
    std::string_view kind() const override { return "postgresql"; }

private:
    // Leaves open_ alone; the callers count the connection.
    Result<std::unique_ptr<PgConnection>> connect() const {
        PGconn* raw = PQconnectdb(conninfo_.c_str());
        // Takes ownership before the status check, because libpq hands back an object even for a
        // failed attempt and it still has to be freed.
        auto conn = std::make_unique<PgConnection>(raw);
        // Notices ("already exists, skipping") are the server talking to itself, not to the operator.
        if (raw) PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
        if (!raw || PQstatus(raw) != CONNECTION_OK) {
            std::string why = raw ? PQerrorMessage(raw) : "out of memory";
            while (!why.empty() && why.back() == '\n') why.pop_back();
            return Error("连不上 PostgreSQL", {why});
        }
        return conn;
    }

    // Brackets the body with BEGIN and COMMIT. When the body fails, its own error is returned and
    // the outcome of ROLLBACK is ignored, so the first cause is not hidden.
    static Result<void> run(PgConnection& c, const std::function<Result<void>(Connection&)>& body) {
        if (auto b = c.exec("BEGIN", {}); !b) return std::move(b).error().context("数据库事务开始失败");
        auto r = body(c);
        if (!r) {
            (void)c.exec("ROLLBACK", {});
            return r;
        }
        if (auto done = c.exec("COMMIT", {}); !done) return std::move(done).error().context("数据库事务提交失败");
        return voxlet_core::ok();
    }

    // An idle connection, a new one while the pool is not full, or the next one given back.
    Result<std::unique_ptr<PgConnection>> take() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                // Reconnecting can block on the network, so the mutex is released first and other
                // threads can go on using the pool.
                lock.unlock();
                // A connection may have dropped while idle or in its last use; one reset is tried
                // before giving up.
                if (PQstatus(c->raw()) != CONNECTION_OK) PQreset(c->raw());
                if (PQstatus(c->raw()) != CONNECTION_OK) {
                    lock.lock();
                    // The dead connection is destroyed on return, so its place is freed and a
                    // waiting thread is woken to open a new one.
                    --open_;
                    cv_.notify_one();
                    return Error("连不上 PostgreSQL", {PQerrorMessage(c->raw())});
                }
                return c;
            }
            if (open_ < size_) {
                // The place is claimed before unlocking. Otherwise two threads could both see one
                // free place and push the pool past size_.
                ++open_;
                lock.unlock();
                auto c = connect();
                if (!c) {
                    lock.lock();
                    --open_;
                    cv_.notify_one();
                }
                return c;
            }
            // The loop checks both conditions again after waking, since wakeups can be spurious
            // and another thread may have taken the connection first.
            cv_.wait(lock);
        }
    }

    void give_back(std::unique_ptr<PgConnection> c) {
        const std::lock_guard lock(mutex_);
        idle_.push_back(std::move(c));
        cv_.notify_one();
    }

    std::string conninfo_;
    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    // Counts idle connections, those lent out and those still being opened, so it is not the size
    // of idle_.
    std::size_t open_ = 0;
};

}  // namespace

// Connects once right away, so a wrong address or an unreachable server is reported here and not
// at the first transaction.
Result<std::unique_ptr<Database>> open_postgresql(const std::string& conninfo, std::size_t connections) {
    auto db = std::make_unique<Postgres>(conninfo, connections);
    if (auto c = db->connect_first(); !c) return std::move(c).error();
    return std::unique_ptr<Database>(std::move(db));
}

}  // namespace dictova::relay::db
