/*
 * Gives relay tests a private temporary directory, a database, a scripted peer and relay processes
 * pointed at that peer. The usual path is to build a World, check usable(), start a relay, create
 * an invite through the command line, redeem it for a token over HTTP, then stream audio with that
 * token. The database URL is the shared state: relays, the invite command and the in-process
 * ledger are all given the same one. Recognitions are coroutines that feed generated blocks
 * through a channel while the client reads from it.
 */
#include "relay_world.hpp"

#include "db/database.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <filesystem>

namespace relay_test {

namespace asio = boost::asio;
using dictova::relay::testing::RelayOptions;
using dictova::relay::testing::RelayProcess;

// Any name other than "sqlite" is taken as Postgres. Without a Postgres instance the result is
// nullopt, which World stores as an empty URL, making usable() false.
std::optional<std::string> fresh_db(const std::string& backend, const std::string& dir) {
    if (backend == "sqlite") return "sqlite:" + dir + "/relay.db";
    auto* pg = dictova::relay::testing::Postgres::instance();
    if (!pg) return std::nullopt;
    return pg->fresh_database();
}

// The environment is set inside the initialiser of `peer` because that runs before the constructor
// body, so both variables are in place before the peer process is constructed.
World::World(const std::string& backend, nlohmann::json peer_script)
    : peer([&] {
          ::setenv("DICTOVA_RELAY_SECRET", kSecret, 1);
          ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
          dictova::peer::testing::PeerOptions o;
          o.tls = true;
          o.quiet = true;
          o.script = std::move(peer_script);
          return o;
      }()) {
    // mkdtemp overwrites the XXXXXX in the buffer, so the final name can be copied to `dir` only
    // after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dictova-relay-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    db = fresh_db(backend, dir).value_or("");
}

World::~World() {
    // The ledger is built on *database_, so it goes first. Both are released here because members
    // are otherwise destroyed after this body, when the directory holding the SQLite file would
    // already be gone.
    ledger_.reset();
    database_.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<RelayProcess> World::start(std::vector<std::string> args, const std::string& instance) {
    RelayOptions o;
    o.db = db;
    o.args = std::move(args);
    if (!instance.empty()) o.args.insert(o.args.end(), {"--instance", instance});
    o.env = {{"DOUBAO_APP_KEY", "test-app-key"},
             {"DOUBAO_ACCESS_KEY", "test-access-key"},
             {"ARK_API_KEY", "test-ark-key"},
             {"DICTOVA_RELAY_ASR_ENDPOINT", peer.url("wss", "localhost", "/api/v3/sauc/bigmodel_async")},
             {"DICTOVA_RELAY_ARK_ENDPOINT", peer.url("https", "localhost", "/api/v3/responses")}};
    return std::make_unique<RelayProcess>(std::move(o));
}

// Works on the database directly, so no relay has to be running. The code is the first line of
// output, or the whole output if it has no newline.
std::string World::invite(double credits) {
    auto r = dictova::relay::testing::run({"invite", "create", "--db", db, "--credits", fmt::format("{}", credits)});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto nl = r.out.find('\n');
    return r.out.substr(0, nl);
}

voxlet_core::http::Response World::http(const RelayProcess& relay, const std::string& method, const std::string& path,
                                        const std::string& token, std::string body) {
    voxlet_core::http::Request req;
    req.method = method;
    req.url = relay.base_url() + path;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    auto res = voxlet_core::http::send_blocking(std::move(req));
    // A transport failure is recorded as a test failure and yields a default Response; an HTTP
    // error status is returned for the caller to check.
    if (!res) {
        ADD_FAILURE() << fmt::format("{} {}: {:#}", method, path, res.error());
        return {};
    }
    return *res;
}

std::string World::redeem(const RelayProcess& relay, const std::string& code) {
    auto res = http(relay, "POST", "/v1/auth/redeem", "", nlohmann::json{{"code", code}}.dump());
    EXPECT_EQ(res.status, 200u) << res.body;
    return nlohmann::json::parse(res.body, nullptr, false).value("token", "");
}

double World::credits(const RelayProcess& relay, const std::string& token) {
    auto res = http(relay, "GET", "/v1/me", token);
    EXPECT_EQ(res.status, 200u) << res.body;
    // The -1 default keeps a reply without the field distinct from a balance of zero.
    return nlohmann::json::parse(res.body, nullptr, false).value("credits_remaining", -1.0);
}

// Opened on first use and kept until the World is destroyed, so later calls return the same
// object.
dictova::relay::Ledger& World::ledger() {
    if (!ledger_) {
        auto d = dictova::relay::db::open(db);
        if (!d) throw std::runtime_error(fmt::format("{:#}", d.error()));
        database_ = std::move(*d);
        ledger_ = std::make_unique<dictova::relay::Ledger>(*database_);
    }
    return *ledger_;
}

// Derived from the code and kSecret alone, with no database lookup: the first 12 characters of the
// normalised code's hash.
std::string World::account_of(const std::string& code) const {
    auto secret = dictova::relay::Secret::from(kSecret);
    return secret->code_hash(dictova::relay::normalise_code(code)).substr(0, 12);
}

std::vector<std::uint8_t> pcm_block(int n) {
    std::vector<std::uint8_t> b(kBlock);
    // Byte i is (7i + 13n) mod 256: block 1 starts 13, 20, 27 and block 2 starts 26, 33, 40.
    // Blocks whose numbers differ by 256 are identical.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(n) * 13) & 0xff);
    return b;
}

namespace {

asio::awaitable<void> feed(voxlet_core::Sender<voxlet_core::asr::client::AudioBlock> tx, int blocks,
                           std::chrono::milliseconds pace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < blocks; ++i) {
        // The wait comes before each block, the first included: three blocks at 100 ms go out at
        // about 100, 200 and 300 ms.
        if (pace.count() > 0) {
            timer.expires_after(pace);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (tx.try_send(pcm_block(i)) != voxlet_core::TrySend::Ok) co_return;
    }
}

// The strings are taken by value so that they live in the coroutine frame across suspensions.
asio::awaitable<Result<AsrResult>> one(std::string url, std::string token, int blocks, std::chrono::milliseconds pace) {
    using namespace asio::experimental::awaitable_operators;
    voxlet_core::asr::AsrConfig config;
    config.endpoint = std::move(url);
    config.token = std::move(token);
    // With no pace, feed never suspends and try_send does not wait for room, so the channel must
    // hold the whole run: 5 blocks get a capacity of 6.
    auto [tx, rx] = voxlet_core::channel<voxlet_core::asr::client::AudioBlock>(static_cast<std::size_t>(blocks) + 1);
    // Both sides run concurrently and both must finish. The lambda turns the feeder's void into an
    // int because && drops void results, and the binding needs two elements.
    auto [result, fed] = co_await (voxlet_core::asr::client::recognize(config, std::move(rx)) &&
                                   [](auto f) -> asio::awaitable<int> {
                                       co_await std::move(f);
                                       co_return 0;
                                   }(feed(std::move(tx), blocks, pace)));
    (void)fed;
    co_return std::move(result);
}

}  // namespace

Result<AsrResult> recognize(const std::string& ws_url, const std::string& token, int blocks,
                            std::chrono::milliseconds pace) {
    return voxlet_core::run_blocking(one(ws_url, token, blocks, pace));
}

std::vector<Result<AsrResult>> recognize_all(const std::vector<std::pair<std::string, std::string>>& url_and_token,
                                             int blocks, std::chrono::milliseconds pace) {
    asio::io_context io;
    // One slot per input, so results keep the input order whichever recognition finishes first.
    std::vector<std::optional<Result<AsrResult>>> out(url_and_token.size());
    for (std::size_t i = 0; i < url_and_token.size(); ++i)
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                out[i].emplace(co_await one(url_and_token[i].first, url_and_token[i].second, blocks, pace));
            },
            asio::detached);
    // Returns once every coroutine has finished, which keeps the locals captured by reference
    // alive. Running on this one thread, the coroutines write their slots without a lock.
    io.run();
    std::vector<Result<AsrResult>> results;
    results.reserve(out.size());
    // A slot stays empty if its coroutine threw, since detached discards the exception; it is then
    // reported as an error.
    for (auto& r : out) results.push_back(r ? std::move(*r) : Result<AsrResult>(voxlet_core::Error("never ended")));
    return results;
}

}  // namespace relay_test
