/*
 * Carries out the operator's commands on the ledger: creating invite codes, listing accounts,
 * topping up and revoking. run_admin picks the command and returns 0 or 1, with results on
 * standard output and failures on standard error. Amounts are typed in seconds, handled as whole
 * milliseconds and divided by 1000 again for display. The secret comes as a function and is
 * fetched only when a code has to be hashed, so lists, and changes to an account given by id, work
 * without it.
 */
#include "admin.hpp"

#include "service.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <iostream>

namespace dictova::relay {

namespace {

int fail(const std::string& message) {
    std::cerr << "dictova-relay: " << message << "\n";
    return 1;
}

// Cuts to whole seconds and writes UTC: 1500 becomes 1970-01-01T00:00:01Z.
std::string when(std::optional<Millis> ms) {
    if (!ms) return "-";
    const std::time_t t = static_cast<std::time_t>(*ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A missing option and a bad number both give no value, so callers answer both with one message.
std::optional<Millis> credits_of(const std::map<std::string, std::string>& opts) {
    const auto it = opts.find("credits");
    if (it == opts.end()) return std::nullopt;
    try {
        std::size_t used = 0;
        const double seconds = std::stod(it->second, &used);
        // `used` catches trailing text that stod ignores: for "12s" it is 2 of 3 characters. stod
        // also reads "inf" and "nan", hence isfinite. The upper limit keeps the result within 1e12
        // milliseconds.
        if (used != it->second.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) return std::nullopt;
        // Rounds to the nearest millisecond: 1.2346 seconds become 1235.
        return static_cast<Millis>(std::llround(seconds * 1000));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int list(Ledger& ledger, bool only_unredeemed, bool json) {
    auto accounts = ledger.accounts(only_unredeemed);
    if (!accounts) return fail(fmt::format("{:#}", accounts.error()));
    // An account never used has a null last_used in JSON, where the table shows "-".
    if (json) {
        auto out = nlohmann::json::array();
        for (const auto& a : *accounts)
            out.push_back({{"id", a.id},
                           {"code_masked", a.code_masked},
                           {"credits_remaining", static_cast<double>(a.balance) / 1000.0},
                           {"created", when(a.created_at)},
                           {"last_used", a.last_used_at ? nlohmann::json(when(a.last_used_at)) : nlohmann::json()},
                           {"sessions", a.sessions},
                           {"redeemed", a.redeemed},
                           {"revoked", a.revoked}});
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    std::cout << fmt::format("{:<12}  {:<12}  {:>10}  {:<20}  {:<20}  {:>8}  {}\n", "ID", "CODE", "CREDITS", "CREATED",
                             "LAST USE", "SESSIONS", "STATE");
    // Revoked is tested first, so an account that was redeemed and later revoked shows as revoked.
    for (const auto& a : *accounts)
        std::cout << fmt::format("{:<12}  {:<12}  {:>10.1f}  {:<20}  {:<20}  {:>8}  {}\n", a.id, a.code_masked,
                                 static_cast<double>(a.balance) / 1000.0, when(a.created_at), when(a.last_used_at),
                                 a.sessions, a.revoked ? "revoked" : a.redeemed ? "active" : "not redeemed");
    return 0;
}

// An account by id, or by its code when the secret is at hand.
voxlet_core::Result<std::optional<std::string>> resolve(Ledger& ledger, const std::string& which,
                                                       const std::function<voxlet_core::Result<Secret>()>& secret) {
    auto by_id = ledger.find(which);
    // Errors and matches both return here; only an id that isn't found goes on to be tried as a
    // code.
    if (!by_id || *by_id) return by_id;
    auto s = secret();
    // Without the secret a code can't be looked up, so the caller reports an unknown account and
    // not the secret's error.
    if (!s) return std::optional<std::string>();
    return ledger.find(s->code_hash(normalise_code(which)));
}

}  // namespace

int run_admin(Ledger& ledger, const std::string& command, const std::string& sub, const std::vector<std::string>& words,
              const std::map<std::string, std::string>& opts, bool json,
              const std::function<voxlet_core::Result<Secret>()>& secret) {
    // An invite is an account nobody has redeemed yet, so both lists share one function and differ
    // in the filter.
    if (command == "invite" && sub == "list") return list(ledger, true, json);
    if (command == "account" && sub == "list") return list(ledger, false, json);
    if (command == "invite" && sub == "create") {
        const auto credits = credits_of(opts);
        if (!credits) return fail("--credits SECONDS is required (a number ≥ 0)");
        int count = 1;
        std::optional<Millis> expires;
        try {
            if (auto it = opts.find("count"); it != opts.end()) count = std::stoi(it->second);
            // Fractions of a day work: 0.5 gives 43,200,000 ms from now. Without the option,
            // expires stays empty.
            if (auto it = opts.find("expires-days"); it != opts.end())
                expires = now_ms() + static_cast<Millis>(std::stod(it->second) * 86'400'000);
        } catch (const std::exception&) {
            return fail("--count and --expires-days take numbers");
        }
        if (count < 1 || count > 10'000) return fail("--count takes 1 to 10000");
        // Fetched after the options are checked and before the first code is made, so a failure
        // here leaves the ledger as it was.
        auto s = secret();
        if (!s) return fail(fmt::format("{:#}", s.error()));
        // Shown now and never again: only their hashes are kept.
        for (int i = 0; i < count; ++i) {
            const std::string code = new_invite_code();
            // Each code is stored before it is printed, so no code is shown that the ledger
            // refused. If the third of five fails, the first two have been stored and printed
            // already.
            if (auto r = ledger.create_invite(s->code_hash(code), mask_code(code), *credits, expires, now_ms()); !r)
                return fail(fmt::format("{:#}", r.error()));
            std::cout << code << "\n";
        }
        return 0;
    }
    if (command == "account" && (sub == "topup" || sub == "revoke")) {
        if (words.size() != 1) return fail("account " + sub + " takes one ACCOUNT (an id or the invite code)");
        // There are three outcomes: an error, an empty value for no such account, or the id, which
        // is why it is read as **id below.
        auto id = resolve(ledger, words[0], secret);
        if (!id) return fail(fmt::format("{:#}", id.error()));
        if (!*id) return fail("no such account: " + words[0]);
        if (sub == "revoke") {
            if (auto r = ledger.revoke(**id); !r) return fail(fmt::format("{:#}", r.error()));
            std::cout << "revoked " << **id << "\n";
            return 0;
        }
        const auto credits = credits_of(opts);
        // The account is looked up before the amount is checked, so an unknown account is reported
        // first.
        if (!credits) return fail("--credits SECONDS is required (a number ≥ 0)");
        if (auto r = ledger.topup(**id, *credits); !r) return fail(fmt::format("{:#}", r.error()));
        std::cout << fmt::format("added {:.1f} s to {}\n", static_cast<double>(*credits) / 1000.0, **id);
        return 0;
    }
    return fail("unknown command: " + command + " " + sub);
}

}  // namespace dictova::relay
