/*
 * Keeps account balances and pays for sessions out of them by reservation. Opening a session moves
 * an amount from balance_ms to reserved_ms, extending it moves more, recording notes the use so
 * far, and settling keeps the used part and returns the rest. Paths that decide from a balance
 * read it through lock_account and write in the same transaction, so the decision still holds when
 * the write happens. A refusal is a successful result whose transaction commits, while an Error
 * rolls everything back. The tables come from migrate, which has to run before the other methods.
 */
#include "ledger.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace dictova::relay {

using db::as_int;
using db::as_opt_int;
using db::as_text;
using db::Connection;
using db::Rows;
using voxlet_core::Error;
using voxlet_core::ok;
using voxlet_core::Result;

namespace {

// Each version once, in order; statements separated by ";". The same SQL serves both databases.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"(CREATE TABLE accounts (
        id TEXT PRIMARY KEY,
        code_hash TEXT NOT NULL UNIQUE,
        code_masked TEXT NOT NULL,
        token_hash TEXT UNIQUE,
        balance_ms BIGINT NOT NULL,
        created_at BIGINT NOT NULL,
        expires_at BIGINT,
        redeemed_at BIGINT,
        last_used_at BIGINT,
        sessions BIGINT NOT NULL DEFAULT 0,
        revoked BIGINT NOT NULL DEFAULT 0);
    CREATE TABLE asr_sessions (
        id TEXT PRIMARY KEY,
        account_id TEXT NOT NULL REFERENCES accounts(id),
        instance TEXT NOT NULL,
        started_at BIGINT NOT NULL,
        updated_at BIGINT NOT NULL,
        reserved_ms BIGINT NOT NULL,
        used_ms BIGINT NOT NULL DEFAULT 0,
        settled_at BIGINT,
        outcome TEXT);
    CREATE INDEX asr_sessions_open ON asr_sessions (account_id) WHERE settled_at IS NULL)",
};

// The order is a contract with account_of, which reads by position: a column added or moved here
// needs the same change there.
constexpr std::string_view kAccountColumns =
    "id, code_masked, balance_ms, revoked, token_hash IS NOT NULL, created_at, expires_at, last_used_at, sessions";

// Expects a row selected with kAccountColumns, nine values in that order.
Account account_of(const db::Row& r) {
    Account a;
    a.id = as_text(r[0]);
    a.code_masked = as_text(r[1]);
    a.balance = as_int(r[2]);
    a.revoked = as_int(r[3]) != 0;
    // PostgreSQL returns the IS NOT NULL test as the text "t" or "f", SQLite as the integer 1 or
    // 0. "f" matches neither test, since as_int gives 0 for text.
    a.redeemed = as_text(r[4]) == "t" || as_int(r[4]) != 0;
    a.created_at = as_int(r[5]);
    a.expires_at = as_opt_int(r[6]);
    a.last_used_at = as_opt_int(r[7]);
    a.sessions = as_int(r[8]);
    return a;
}

std::string sql(std::string_view a, std::string_view b = "", std::string_view c = "") {
    std::string s(a);
    s += b;
    s += c;
    return s;
}

// Locks the account's row and reads its balance and revocation: the start of every spending
// transaction, so two of them on one account run one after the other.
Result<std::optional<std::pair<Millis, bool>>> lock_account(Connection& c, const db::Database& d,
                                                            const std::string& account_id) {
    // The lock suffix goes last in the SELECT; with SQLite it is empty, because the transaction
    // already holds the write lock.
    auto rows = c.exec(sql("SELECT balance_ms, revoked FROM accounts WHERE id = $1", d.lock_rows()), {account_id});
    if (!rows) return std::move(rows).error();
    // An unknown id is an empty optional, not an error, so the caller chooses the answer. In the
    // pair, the second value is true for a revoked account.
    if (rows->empty()) return std::optional<std::pair<Millis, bool>>();
    return std::optional(std::make_pair(as_int((*rows)[0][0]), as_int((*rows)[0][1]) != 0));
}

// Reads without a lock. That is enough, because a session's account_id is written at its insert
// and not updated afterwards.
Result<std::optional<std::string>> account_of_session(Connection& c, const std::string& session_id) {
    auto rows = c.exec("SELECT account_id FROM asr_sessions WHERE id = $1", {session_id});
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<std::string>();
    return std::optional(as_text((*rows)[0][0]));
}

// Settles one session inside an open transaction; nothing when it was settled already.
// `used` < 0: what it last recorded.
Result<std::optional<Settlement>> settle_in(Connection& c, const db::Database& d, const std::string& session_id,
                                            Millis used, const std::string& outcome, Millis now) {
    auto account = account_of_session(c, session_id);
    if (!account) return std::move(account).error();
    if (!*account) return std::optional<Settlement>();
    // The account is locked before the session row, the same order as in extend, so the two cannot
    // deadlock over one session. The revoked flag is not looked at: a revoked account's sessions
    // are settled too.
    if (auto l = lock_account(c, d, **account); !l) return std::move(l).error();
    // settled_at is tested after the account lock is held. Of two settlements of one session, the
    // later one waits above, finds no row here and returns nothing, so the refund is paid once.
    auto rows = c.exec(sql("SELECT reserved_ms, used_ms FROM asr_sessions WHERE id = $1 AND settled_at IS NULL",
                           d.lock_rows()),
                       {session_id});
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<Settlement>();
    const Millis reserved = as_int((*rows)[0][0]);
    // The charge stays between 0 and the reservation. With 60000 reserved, a use of 45000 is
    // charged in full and 70000 is charged as 60000; -1 takes the recorded used_ms, under the same
    // limits.
    const Millis charged = std::clamp(used < 0 ? as_int((*rows)[0][1]) : used, Millis{0}, reserved);
    if (auto u = c.exec("UPDATE asr_sessions SET used_ms = $2, settled_at = $3, updated_at = $3, outcome = $4 "
                        "WHERE id = $1",
                        {session_id, charged, now, outcome});
        !u)
        return std::move(u).error();
    // Only the unused part goes back, as the reservation left the balance earlier: 60000 reserved
    // and 45000 charged returns 15000. The sessions counter grows here, so it counts settled
    // sessions, not open ones.
    if (auto u = c.exec("UPDATE accounts SET balance_ms = balance_ms + $2, last_used_at = $3, sessions = sessions + 1 "
                        "WHERE id = $1",
                        {**account, reserved - charged, now});
        !u)
        return std::move(u).error();
    return std::optional(Settlement{**account, charged});
}

}  // namespace

// Brings the schema up to date and returns the version reached. All steps and the new version
// number share one transaction, so a failure leaves the database at its old version.
Result<int> Ledger::migrate() {
    int version = 0;
    auto done = db_.transaction([&](Connection& c) -> Result<void> {
        // Taken before anything else, so that a second process reads the version only after the
        // first has finished.
        if (!db_.migration_lock().empty())
            if (auto l = c.exec(db_.migration_lock()); !l) return std::move(l).error();
        if (auto t = c.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"); !t)
            return std::move(t).error();
        auto rows = c.exec("SELECT version FROM schema_version");
        if (!rows) return std::move(rows).error();
        // A new database has no version row; one is inserted with 0 so that the UPDATE at the end
        // has a row to change.
        if (rows->empty()) {
            if (auto i = c.exec("INSERT INTO schema_version (version) VALUES (0)"); !i) return std::move(i).error();
        } else {
            version = static_cast<int>(as_int((*rows)[0][0]));
        }
        // A schema newer than this program knows is refused rather than used.
        if (version > static_cast<int>(kMigrations.size()))
            return Error("数据库的版本比这个程序新(" + std::to_string(version) + "),请升级 dictova-relay");
        // Entry v takes the schema from version v to v + 1, so a database at version 0 starts with
        // entry 0. Entries that have been applied must keep their place in the array.
        for (auto v = static_cast<std::size_t>(version); v < kMigrations.size(); ++v) {
            std::string_view rest = kMigrations[v];
            while (!rest.empty()) {
                // The backends run one statement per call, so the script is cut at each semicolon.
                // The cut knows nothing of quoting: a semicolon inside a literal or a comment
                // would split the statement there.
                const auto end = rest.find(';');
                const auto statement = rest.substr(0, end);
                // Skips pieces of pure whitespace, such as what would follow a closing semicolon.
                if (statement.find_first_not_of(" \n\t") != std::string_view::npos)
                    if (auto s = c.exec(statement); !s) return std::move(s).error().context("迁移到版本 " + std::to_string(v + 1));
                // The last statement may lack a semicolon; find then returns npos and the empty
                // rest ends the loop.
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
            version = static_cast<int>(v + 1);
        }
        return c.exec("UPDATE schema_version SET version = $1", {std::int64_t{version}}).transform([](const Rows&) {});
    });
    if (!done) return std::move(done).error();
    return version;
}

// The account id is the first 12 characters of the code hash. Both columns are unique, so a
// repeated code, or a different one with the same 12 characters, fails with an Error. token_hash
// stays null, which marks the invite as not redeemed.
Result<void> Ledger::create_invite(const std::string& code_hash, const std::string& code_masked, Millis credits,
                                   std::optional<Millis> expires_at, Millis now) {
    return db_
        .exec("INSERT INTO accounts (id, code_hash, code_masked, balance_ms, created_at, expires_at) "
              "VALUES ($1, $2, $3, $4, $5, $6)",
              {code_hash.substr(0, 12), code_hash, code_masked, credits, now,
               expires_at ? db::Value(*expires_at) : db::Value()})
        .transform([](const Rows&) {});
}

// The checks and the write are one UPDATE, so of two simultaneous attempts on a code only one can
// find token_hash still null. An expiry equal to now is already too late.
Result<bool> Ledger::redeem(const std::string& code_hash, const std::string& token_hash, Millis now) {
    auto rows = db_.exec("UPDATE accounts SET token_hash = $2, redeemed_at = $3 WHERE code_hash = $1 AND "
                         "token_hash IS NULL AND revoked = 0 AND (expires_at IS NULL OR expires_at > $3) RETURNING id",
                         {code_hash, token_hash, now});
    if (!rows) return std::move(rows).error();
    // False covers an unknown, used, revoked or expired code alike; the caller cannot tell which.
    return !rows->empty();
}

// A revoked account looks the same as an unknown token: both give an empty optional.
Result<std::optional<Account>> Ledger::by_token(const std::string& token_hash) {
    auto rows = db_.exec(sql("SELECT ", kAccountColumns, " FROM accounts WHERE token_hash = $1 AND revoked = 0"),
                         {token_hash});
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<Account>();
    return std::optional(account_of((*rows)[0]));
}

// Returns the amount reserved, or the reason for refusing. The checks run in order: account,
// balance, then number of open sessions.
Result<std::variant<Refusal, Millis>> Ledger::open_session(const std::string& account_id, const std::string& session_id,
                                                           const std::string& instance, const SessionLimits& limits,
                                                           Millis now) {
    // The answer for an unknown or revoked account, which leaves the transaction below without
    // setting anything else.
    std::variant<Refusal, Millis> out = Refusal::Unauthorized;
    auto done = db_.transaction([&](Connection& c) -> Result<void> {
        auto account = lock_account(c, db_, account_id);
        if (!account) return std::move(account).error();
        if (!*account || (*account)->second) return ok();
        const Millis balance = (*account)->first;
        if (balance <= 0) {
            out = Refusal::NoCredit;
            return ok();
        }
        // Sessions that stopped recording long ago belong to a dead process: they do not count.
        auto open = c.exec("SELECT COUNT(*) FROM asr_sessions WHERE account_id = $1 AND settled_at IS NULL AND "
                           "updated_at > $2",
                           {account_id, now - limits.stale_after});
        if (!open) return std::move(open).error();
        // The account lock is still held, so two simultaneous opens cannot both pass with one
        // place left. With max_open at 2, a second session is let in and a third is refused.
        if (as_int((*open)[0][0]) >= limits.max_open) {
            out = Refusal::TooMany;
            return ok();
        }
        // An account with less than the usual reservation gets what it has: a balance of 40000
        // against a limit of 60000 reserves 40000 and leaves 0.
        const Millis reserve = std::min(balance, limits.reserve);
        // The debit and the session row must be committed together. A debit alone would leave
        // nothing to settle, and a row alone would refund money that was not taken.
        if (auto u = c.exec("UPDATE accounts SET balance_ms = balance_ms - $2, last_used_at = $3 WHERE id = $1",
                            {account_id, reserve, now});
            !u)
            return std::move(u).error();
        // updated_at starts at now, so a session counts as active before its first record.
        if (auto i = c.exec("INSERT INTO asr_sessions (id, account_id, instance, started_at, updated_at, reserved_ms) "
                            "VALUES ($1, $2, $3, $4, $4, $5)",
                            {session_id, account_id, instance, now, reserve});
            !i)
            return std::move(i).error();
        out = reserve;
        return ok();
    });
    if (!done) return std::move(done).error();
    return out;
}

// Adds to a session's reservation and returns the amount granted, which may be less than asked. An
// unknown session and a revoked account both give Unauthorized.
Result<std::variant<Refusal, Millis>> Ledger::extend(const std::string& session_id, Millis reserve, Millis now) {
    std::variant<Refusal, Millis> out = Refusal::Unauthorized;
    auto done = db_.transaction([&](Connection& c) -> Result<void> {
        auto account_id = account_of_session(c, session_id);
        if (!account_id) return std::move(account_id).error();
        if (!*account_id) return ok();
        auto account = lock_account(c, db_, **account_id);
        if (!account) return std::move(account).error();
        if (!*account || (*account)->second) return ok();
        // A balance of 20000 against a request for 60000 grants 20000; a zero or negative balance
        // grants 0.
        const Millis granted = std::clamp((*account)->first, Millis{0}, reserve);
        out = granted;
        // An empty balance is reported as a grant of 0, not as NoCredit, and nothing is written,
        // so updated_at does not move either.
        if (granted == 0) return ok();
        if (auto u = c.exec("UPDATE accounts SET balance_ms = balance_ms - $2 WHERE id = $1", {**account_id, granted});
            !u)
            return std::move(u).error();
        // A higher reserved_ms also raises the ceiling that settle_in puts on the charge.
        return c
            .exec("UPDATE asr_sessions SET reserved_ms = reserved_ms + $2, updated_at = $3 WHERE id = $1 AND "
                  "settled_at IS NULL",
                  {session_id, granted, now})
            .transform([](const Rows&) {});
    });
    if (!done) return std::move(done).error();
    return out;
}

// Stores the use so far, replacing the earlier figure, so used is a running total and not an
// increment. It also renews updated_at, which keeps the session from counting as stale. No balance
// changes here, and the reservation limit is applied only at settlement.
Result<bool> Ledger::record(const std::string& session_id, Millis used, Millis now) {
    auto rows = db_.exec("UPDATE asr_sessions SET used_ms = $2, updated_at = $3 WHERE id = $1 AND settled_at IS NULL "
                         "RETURNING (SELECT revoked FROM accounts WHERE accounts.id = asr_sessions.account_id)",
                         {session_id, used, now});
    if (!rows) return std::move(rows).error();
    // False means the account has been revoked. A session that is unknown or already settled
    // matches no row and gives true.
    return rows->empty() || as_int((*rows)[0][0]) == 0;
}

// Runs settle_in in a transaction of its own. An empty result means that the session is unknown or
// was settled before, so a repeated call does no harm to the balance.
Result<std::optional<Settlement>> Ledger::settle(const std::string& session_id, Millis used, const std::string& outcome,
                                                 Millis now) {
    std::optional<Settlement> out;
    auto done = db_.transaction([&](Connection& c) -> Result<void> {
        auto s = settle_in(c, db_, session_id, used, outcome, now);
        if (!s) return std::move(s).error();
        out = std::move(*s);
        return ok();
    });
    if (!done) return std::move(done).error();
    return out;
}

// Settles what this instance left open, along with sessions of any instance not updated since
// stale_before. As it takes all open sessions under its own instance name, it has to run before
// that instance opens new ones.
Result<int> Ledger::reconcile(const std::string& instance, Millis stale_before, Millis now) {
    auto rows = db_.exec("SELECT id FROM asr_sessions WHERE settled_at IS NULL AND (instance = $1 OR updated_at < $2)",
                         {instance, stale_before});
    if (!rows) return std::move(rows).error();
    int settled = 0;
    for (const auto& r : *rows) {
        // The -1 charges the last recorded use. Each session has its own transaction, so after an
        // error the ones already settled stay settled and a later call can take up the rest.
        auto s = settle(as_text(r[0]), -1, "relay stopped: settled from its last record", now);
        if (!s) return std::move(s).error();
        // A session that something else settled after the SELECT returns nothing and is not
        // counted.
        if (*s) ++settled;
    }
    return settled;
}

// Takes a fixed cost at once, with no reservation or session. It is granted in full or refused: a
// balance of 500 refuses a cost of 800, while a cost of 0 passes with a balance of 0.
Result<std::variant<Refusal, Millis>> Ledger::charge(const std::string& account_id, Millis cost, Millis now) {
    std::variant<Refusal, Millis> out = Refusal::Unauthorized;
    auto done = db_.transaction([&](Connection& c) -> Result<void> {
        auto account = lock_account(c, db_, account_id);
        if (!account) return std::move(account).error();
        if (!*account || (*account)->second) return ok();
        if ((*account)->first < cost || (cost > 0 && (*account)->first <= 0)) {
            out = Refusal::NoCredit;
            return ok();
        }
        out = cost;
        return c.exec("UPDATE accounts SET balance_ms = balance_ms - $2, last_used_at = $3 WHERE id = $1",
                      {account_id, cost, now})
            .transform([](const Rows&) {});
    });
    if (!done) return std::move(done).error();
    return out;
}

// Adds the amount without reading the account first. An id that matches nothing changes no row and
// still counts as success, and a revoked account is credited as well.
Result<void> Ledger::refund(const std::string& account_id, Millis amount) {
    return db_.exec("UPDATE accounts SET balance_ms = balance_ms + $2 WHERE id = $1", {account_id, amount})
        .transform([](const Rows&) {});
}

// Unlike by_token, this includes revoked accounts. The id in the ordering keeps the list stable
// when creation times are equal.
Result<std::vector<Account>> Ledger::accounts(bool only_unredeemed) {
    auto rows = db_.exec(sql("SELECT ", kAccountColumns,
                             only_unredeemed ? " FROM accounts WHERE token_hash IS NULL ORDER BY created_at, id"
                                             : " FROM accounts ORDER BY created_at, id"));
    if (!rows) return std::move(rows).error();
    std::vector<Account> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(account_of(r));
    return out;
}

// Accepts the short id or the full code hash and returns the id, which the other methods take as
// account_id.
Result<std::optional<std::string>> Ledger::find(const std::string& id_or_code_hash) {
    auto rows = db_.exec("SELECT id FROM accounts WHERE id = $1 OR code_hash = $1", {id_or_code_hash});
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<std::string>();
    return std::optional(as_text((*rows)[0][0]));
}

// The sum is done in SQL, so a concurrent charge or settlement is not overwritten. RETURNING
// yields a row only if the account exists, which is how false comes to mean an unknown id.
Result<bool> Ledger::topup(const std::string& account_id, Millis credits) {
    auto rows = db_.exec("UPDATE accounts SET balance_ms = balance_ms + $2 WHERE id = $1 RETURNING id", {account_id, credits});
    if (!rows) return std::move(rows).error();
    return !rows->empty();
}

// Sets only the flag: the balance and any open sessions stay. A running session finds out when
// record returns false or extend returns Unauthorized. Revoking again gives true once more.
Result<bool> Ledger::revoke(const std::string& account_id) {
    auto rows = db_.exec("UPDATE accounts SET revoked = 1 WHERE id = $1 RETURNING id", {account_id});
    if (!rows) return std::move(rows).error();
    return !rows->empty();
}

// Lists settled and open sessions, oldest first. An open one has no outcome yet, so COALESCE turns
// the null into an empty string.
Result<std::vector<Ledger::SessionRow>> Ledger::sessions(const std::string& account_id) {
    auto rows = db_.exec("SELECT id, account_id, instance, COALESCE(outcome, ''), reserved_ms, used_ms, "
                         "settled_at IS NOT NULL FROM asr_sessions WHERE account_id = $1 ORDER BY started_at, id",
                         {account_id});
    if (!rows) return std::move(rows).error();
    std::vector<SessionRow> out;
    // Filled by position, so the SELECT list must match the field order of SessionRow. The last
    // column is a truth test and is read in both backends' forms, as in account_of.
    for (const auto& r : *rows)
        out.push_back({as_text(r[0]), as_text(r[1]), as_text(r[2]), as_text(r[3]), as_int(r[4]), as_int(r[5]),
                       as_text(r[6]) == "t" || as_int(r[6]) != 0});
    return out;
}

}  // namespace dictova::relay
