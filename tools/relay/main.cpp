// dictova-relay: the hosted service for Dictova — invite codes, credits, recognition and
// polishing relayed with the operator's keys. See README.md ("Running a relay").

#include "admin.hpp"
#include "db/database.hpp"
#include "ledger.hpp"
#include "server.hpp"
#include "service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed by usage() for every argument error and by the help path in main, so an option added to
// the parsing below should be listed here too.
constexpr const char* kUsage = R"(usage:
  dictova-relay serve --db URL [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
                      [--releases DIR] [--metrics HOST:PORT] [--instance NAME] [--secret-file FILE]
                      [--max-sessions N] [--polish-cost SECONDS] [--reserve-seconds N] [--threads N]
                      [--record-ms N] [--client-idle-ms N] [--upstream-idle-ms N]
                      [--rate-per-second N] [--rate-burst N] [--redeem-per-minute N] [--redeem-burst N]
  dictova-relay migrate --db URL
  dictova-relay invite create --db URL --credits SECONDS [--count K] [--expires-days D] [--secret-file FILE]
  dictova-relay invite list --db URL [--json]
  dictova-relay account list --db URL [--json]
  dictova-relay account topup --db URL ACCOUNT --credits SECONDS [--secret-file FILE]
  dictova-relay account revoke --db URL ACCOUNT [--secret-file FILE]
URL: sqlite:PATH or postgresql://…  ACCOUNT: an id from "account list", or the invite code itself.
The secret that keys the stored hashes: DICTOVA_RELAY_SECRET, or --secret-file.
Upstream keys from the environment: DOUBAO_APP_KEY, DOUBAO_ACCESS_KEY, ARK_API_KEY, ARK_MODEL;
DICTOVA_RELAY_ASR_ENDPOINT and DICTOVA_RELAY_ARK_ENDPOINT point them elsewhere.
)";

// The value is the exit status, so a caller can write `return usage(...)`. Here 2 means wrong
// arguments, while main returns 1 when the database, the migration or the secret fails.
int usage(const std::string& problem) {
    std::cerr << "dictova-relay: " << problem << "\n" << kUsage;
    return 2;
}

// Option names are stored without their dashes, and a repeated option keeps its last value.
// Everything stays text until a command reads it.
struct Args {
    std::vector<std::string> words;           // positional
    std::map<std::string, std::string> opts;  // --name value
    bool json = false;
};

// Starts at `from`, past the command words. With from = 2, `serve --threads 8` gives
// opts["threads"] = "8". On failure it returns nothing and puts the reason into `problem` for the
// caller to print.
std::optional<Args> parse(int argc, char** argv, int from, std::string& problem) {
    Args a;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before the general `--` case because it is the one option without a value;
        // otherwise it would swallow the next argument.
        if (arg == "--json") {
            a.json = true;
        } else if (arg.starts_with("--")) {
            if (i + 1 >= argc) {
                problem = arg + " needs a value";
                return std::nullopt;
            }
            // The increment steps over the value, so the value is taken as it stands, even when it
            // begins with dashes.
            a.opts[arg.substr(2)] = argv[++i];
        } else {
            a.words.push_back(arg);
        }
    }
    return a;
}

// A variable that is set but empty counts as unset, so an empty endpoint variable leaves the
// default in place.
std::string env(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only allocation failures get out; terminating is right for them
int main(int argc, char** argv) {
    using namespace dictova::relay;
    // Both cases print the usage to standard output, but a call without arguments still exits with
    // 2 so that a script notices it.
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::cout << kUsage;
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    // `invite` and `account` take a second command word, so their options start at index 3 instead
    // of 2. The argc check has to come before argv[2] is read.
    const bool two_words = command == "invite" || command == "account";
    if (two_words && argc < 3) return usage(command + " needs a subcommand");
    const std::string sub = two_words ? argv[2] : "";
    std::string problem;
    auto args = parse(argc, argv, two_words ? 3 : 2, problem);
    if (!args) return usage(problem);
    // Nothing means the option was not given, which lets each use below choose its own default
    // with value_or.
    auto opt = [&](const std::string& name) -> std::optional<std::string> {
        const auto it = args->opts.find(name);
        if (it == args->opts.end()) return std::nullopt;
        return it->second;
    };
    const auto url = opt("db");
    if (!url) return usage("--db URL is required");

    auto database = dictova::relay::db::open(*url);
    if (!database) {
        std::cerr << fmt::format("dictova-relay: {:#}\n", database.error());
        return 1;
    }
    // The ledger keeps a reference to the database, so `database` must stay alive in main for as
    // long as the ledger is used.
    Ledger ledger(**database);
    // Runs ahead of every command, so each one finds the newest schema; the `migrate` command only
    // prints the version reached here.
    auto migrated = ledger.migrate();
    if (!migrated) {
        std::cerr << fmt::format("dictova-relay: 数据库迁移失败: {:#}\n", migrated.error());
        return 1;
    }
    // Loaded on demand: `migrate` works without a secret, and run_admin gets the function itself
    // instead of a loaded key.
    auto secret = [&]() { return Secret::load(opt("secret-file").value_or("")); };

    // std::stod throws on text such as `--threads abc`; the handler at the end turns that into a
    // usage message and exit status 2.
    try {
        if (command == "migrate") {
            std::cout << "schema version " << *migrated << "\n";
            return 0;
        }
        if (command == "invite" || command == "account")
            return run_admin(ledger, command, sub, args->words, args->opts, args->json, secret);
        if (command != "serve") return usage("unknown command " + command);

        auto s = secret();
        if (!s) {
            std::cerr << fmt::format("dictova-relay: {:#}\n", s.error());
            return 1;
        }
        ServeOptions o;
        // Parsed as a double so that settings in seconds may have fractions: `--reserve-seconds
        // 0.5` becomes 500 ms. Settings that are cast to whole numbers lose their fraction.
        auto number = [&](const std::string& name, double fallback) {
            const auto v = opt(name);
            return v ? std::stod(*v) : fallback;
        };
        o.listen = opt("listen").value_or(o.listen);
        o.tls_cert = opt("tls-cert").value_or("");
        o.tls_key = opt("tls-key").value_or("");
        // True when exactly one of the two is empty; with both empty the relay starts without a
        // certificate.
        if (o.tls_cert.empty() != o.tls_key.empty()) return usage("--tls-cert and --tls-key go together");
        o.releases_dir = opt("releases").value_or("");
        o.metrics_listen = opt("metrics").value_or("");
        // Zero-filled, with the last byte withheld from gethostname, so the name stays terminated
        // even when it is cut short.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        // Ledger::reconcile settles the open sessions of an instance by this name, so two running
        // relays must not share one. Adding the listen address keeps relays on the same host apart
        // when they listen on different ports.
        o.instance = opt("instance").value_or(std::string(host) + "/" + o.listen);
        o.threads = static_cast<std::size_t>(number("threads", 4));
        o.limits.max_open = static_cast<int>(number("max-sessions", 2));
        o.limits.reserve = static_cast<Millis>(number("reserve-seconds", 10) * 1000);
        o.polish_cost = static_cast<Millis>(number("polish-cost", 0) * 1000);
        o.record_every = std::chrono::milliseconds(static_cast<long>(number("record-ms", 1000)));
        o.client_idle = std::chrono::milliseconds(static_cast<long>(number("client-idle-ms", 15000)));
        o.upstream_idle = std::chrono::milliseconds(static_cast<long>(number("upstream-idle-ms", 30000)));
        o.token_rate = {number("rate-per-second", o.token_rate.per_second), number("rate-burst", o.token_rate.burst)};
        // The option counts per minute but the bucket refills per second: 6 becomes 0.1, one
        // request every ten seconds. The default is multiplied by 60 first so that the division
        // restores it.
        o.redeem_rate = {number("redeem-per-minute", o.redeem_rate.per_second * 60) / 60.0,
                         number("redeem-burst", o.redeem_rate.burst)};
        // Checked after the casts, so `--threads 0.9` has become 0 and is refused. Recording at
        // least every 10 s leaves ample room within the ledger's default of 60 s, after which an
        // unrecorded session counts as dead.
        if (o.threads < 1 || o.limits.max_open < 1 || o.limits.reserve < 100 || o.record_every.count() < 10 ||
            o.record_every > std::chrono::seconds(10))
            return usage("a limit is out of range (threads ≥ 1, max-sessions ≥ 1, reserve-seconds ≥ 0.1, "
                         "record-ms 10…10000)");
        o.asr_endpoint = env("DICTOVA_RELAY_ASR_ENDPOINT", o.asr_endpoint);
        o.ark_endpoint = env("DICTOVA_RELAY_ARK_ENDPOINT", o.ark_endpoint);
        o.app_key = env("DOUBAO_APP_KEY");
        o.access_key = env("DOUBAO_ACCESS_KEY");
        o.ark_key = env("ARK_API_KEY");
        o.ark_model = env("ARK_MODEL");
        // Only a warning, since redeeming codes, reading the balance and serving releases do not
        // use these keys.
        if (o.app_key.empty() || o.access_key.empty() || o.ark_key.empty())
            std::cerr << "dictova-relay: 警告:DOUBAO_APP_KEY、DOUBAO_ACCESS_KEY 或 ARK_API_KEY 未设置,上游会拒绝请求\n";
        // Options and secret are moved into the service, so neither `o` nor `*s` may be read after
        // this line.
        Service service{std::move(o), ledger, std::move(*s)};
        return serve(service);
    } catch (const std::exception& e) {
        return usage(e.what());
    }
}
