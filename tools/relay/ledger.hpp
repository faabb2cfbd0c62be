#pragma once
// Accounts and credits in the database. Every decision that spends or checks credit is one
// transaction that locks the account's row first (SQLite: the file), so neither two sessions nor
// two relay processes can spend the same credit; nothing another process needs is kept here.
//
// Credits are milliseconds of audio forwarded. A recognition session reserves credit when it
// opens and more as it goes (moved out of the balance into the session), records what it used at
// least every few seconds, and is settled once: used credit stays spent, the rest goes back.
// A session left open by a process that died is settled from its last record.

#include "db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dictova::relay {

using Millis = std::int64_t;  // credit (audio) or a time since the epoch, by context

struct Account {
    std::string id;
    std::string code_masked;
    Millis balance = 0;
    bool revoked = false;
    bool redeemed = false;
    Millis created_at = 0;
    std::optional<Millis> expires_at;
    std::optional<Millis> last_used_at;
    std::int64_t sessions = 0;
};

enum class Refusal { Unauthorized, NoCredit, TooMany };

struct SessionLimits {
    int max_open = 2;            // recognition sessions at once per account
    Millis reserve = 10'000;     // credit taken into a session at a time
    Millis stale_after = 60'000; // a session not recorded for this long counts as dead
};

struct Settlement {
    std::string account_id;
    Millis charged = 0;
};

class Ledger {
public:
    explicit Ledger(db::Database& db) : db_(db) {}
    std::string_view kind() const { return db_.kind(); }

    // Brings the schema to the newest version (each step once, in order); the version reached.
    voxlet_core::Result<int> migrate();

    // Invites: new accounts with `credits` each, known by their code's hash.
    voxlet_core::Result<void> create_invite(const std::string& code_hash, const std::string& code_masked, Millis credits,
                                            std::optional<Millis> expires_at, Millis now);
    // Binds a new token to an unredeemed, unrevoked, unexpired code; false when there is none.
    voxlet_core::Result<bool> redeem(const std::string& code_hash, const std::string& token_hash, Millis now);
    // The account a token belongs to; nothing for an unknown or revoked token.
    voxlet_core::Result<std::optional<Account>> by_token(const std::string& token_hash);

    // Opens a session with its first reservation, or says why not.
    voxlet_core::Result<std::variant<Refusal, Millis>> open_session(const std::string& account_id,
                                                                    const std::string& session_id,
                                                                    const std::string& instance,
                                                                    const SessionLimits& limits, Millis now);
    // More credit for a running session: what was granted (0 when the balance is spent), or
    // Unauthorized when the account was revoked meanwhile.
    voxlet_core::Result<std::variant<Refusal, Millis>> extend(const std::string& session_id, Millis reserve, Millis now);
    // Records the credit used so far (and that the session is alive); false when the account
    // has been revoked since.
    voxlet_core::Result<bool> record(const std::string& session_id, Millis used, Millis now);
    // Settles the session once: `used` is charged (never more than was reserved), the rest
    // refunded. Nothing when it was settled already.
    voxlet_core::Result<std::optional<Settlement>> settle(const std::string& session_id, Millis used,
                                                          const std::string& outcome, Millis now);
    // Settles, from their last record, the open sessions of `instance` and any other session not
    // recorded since `stale_before`. How many.
    voxlet_core::Result<int> reconcile(const std::string& instance, Millis stale_before, Millis now);

    // Polishing at a price: takes `cost` when the balance holds it.
    voxlet_core::Result<std::variant<Refusal, Millis>> charge(const std::string& account_id, Millis cost, Millis now);
    voxlet_core::Result<void> refund(const std::string& account_id, Millis amount);

    // Administration.
    voxlet_core::Result<std::vector<Account>> accounts(bool only_unredeemed);
    // By account id or by the code itself; false when there is no such account.
    voxlet_core::Result<bool> topup(const std::string& account_id, Millis credits);
    voxlet_core::Result<bool> revoke(const std::string& account_id);
    // The id of the account a code (hashed) or an id names.
    voxlet_core::Result<std::optional<std::string>> find(const std::string& id_or_code_hash);

    // Sums for tests and the operator: per session charged, open.
    struct SessionRow {
        std::string id, account_id, instance, outcome;
        Millis reserved = 0, used = 0;
        bool settled = false;
    };
    voxlet_core::Result<std::vector<SessionRow>> sessions(const std::string& account_id);

private:
    db::Database& db_;
};

}  // namespace dictova::relay
