// dictova-relay as the app meets it: in front of dictova-peer over real TLS, on SQLite and on a
// real PostgreSQL server, the same tests for both.
#include "relay_world.hpp"

#include "frames.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace relay_test;
using dictova::relay::testing::RelayProcess;
using nlohmann::json;
namespace client = voxlet_core::asr::client;
namespace protocol = voxlet_core::asr::protocol;
using ::testing::HasSubstr;

// The parameter is the kind of database, handed to World; each test gets a World of its own.
class RelayTest : public ::testing::TestWithParam<std::string> {
protected:
    // Skipping here also keeps the test body from running, so the bodies can take a usable
    // database for granted.
    void SetUp() override {
        world = std::make_unique<World>(GetParam());
        if (!world->usable()) GTEST_SKIP() << "no PostgreSQL server programs on this machine";
    }
    std::unique_ptr<World> world;
};

// The generator puts the database into the test name, which would otherwise end in a bare index.
INSTANTIATE_TEST_SUITE_P(Databases, RelayTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Adds up the audio of all sessions the peer has logged, at 32,000 bytes to the second: 80,000
// bytes are 2.5 s. An entry without a count yet adds nothing.
double peer_pcm_seconds(const json& log) {
    double bytes = 0;
    for (const auto& s : log["asr"]) bytes += s.value("pcm_bytes", 0.0);
    return bytes / 32000.0;
}

// An open upgrade to the relay (a session that holds its place), or the refusal.
Result<client::Opened> open_session(World& world, const RelayProcess& relay, const std::string& token) {
    voxlet_core::asr::AsrConfig config;
    config.endpoint = relay.ws_url("/v1/asr");
    config.token = token;
    auto request = client::build_ws_request(config);
    if (!request) return request.error();
    // An admitted session stays open for as long as the caller keeps the returned value. A refusal
    // is an error whose text holds the HTTP status, which the tests look for.
    return world.run(client::connect(*request));
}

// Follows one code from invitation to balance. The order of the cases matters, because a code can
// be redeemed once.
TEST_P(RelayTest, RedeemAndBalanceAnswerAsTheAppExpects) {
    auto relay = world->start();
    const std::string code = world->invite(30);
    // The character set leaves out 0, 1, I, L and O, which are easily misread.
    EXPECT_THAT(code, ::testing::MatchesRegex("DV-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}"));

    struct Case {
        const char* name;
        std::string body;
        unsigned status;
    };
    std::string lower = code;
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The altered spelling is redeemed first and the original is then refused, which shows that
    // both count as the same code. An unknown code and a used one get the same 404.
    const Case cases[] = {
        {"unknown code", json{{"code", "DV-2222-2222"}}.dump(), 404},
        {"not JSON", "{code", 400},
        {"code of the wrong type", json{{"code", 5}}.dump(), 400},
        {"lower case with spaces", json{{"code", "  " + lower + " "}}.dump(), 200},
        {"the same code again", json{{"code", code}}.dump(), 404},
    };
    std::string token;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = world->http(*relay, "POST", "/v1/auth/redeem", "", c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        // Just one case answers 200, so this is the token used below.
        if (res.status == 200) token = json::parse(res.body).at("token").get<std::string>();
    }
    // At six bits a character, 43 characters are the fewest that can hold 256 bits (42 hold 252);
    // the other 4 allow for a prefix.
    ASSERT_GE(token.size(), 43u + 4u) << "256 bits of token";
    auto me = world->http(*relay, "GET", "/v1/me", token);
    ASSERT_EQ(me.status, 200u);
    const auto body = json::parse(me.body);
    EXPECT_EQ(body["credits_remaining"], 30.0);
    // A code has 12 characters, so substr(10) is its last two: DV-ABCD-EFGH is shown as
    // DV-****-**GH.
    EXPECT_EQ(body["code_masked"], "DV-****-**" + code.substr(10));

    // The last entry is the real token with one character added, so a match on the beginning alone
    // would be caught.
    for (const std::string& bad : std::vector<std::string>{"", "dvt_guessed", token + "x"}) {
        SCOPED_TRACE("token '" + bad + "'");
        EXPECT_EQ(world->http(*relay, "GET", "/v1/me", bad).status, 401u);
    }
    // Nothing secret in the database: neither the code nor the token appears in it.
    auto rows = world->ledger().accounts(false);
    ASSERT_TRUE(rows);
    // Only SQLite has a single file to search; substr(7) takes the "sqlite:" off its path.
    if (GetParam() == "sqlite") {
        std::ifstream in(world->db.substr(7), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find(code), std::string::npos);
        EXPECT_EQ(bytes.find(token), std::string::npos);
    }
}

// Sends 25 blocks of 0.1 s and checks them at each place they leave a trace: the peer's log, the
// balance and the relay's log.
TEST_P(RelayTest, RecognitionIsRelayedWithTheOperatorsKeysAndChargedWhatWasForwarded) {
    auto relay = world->start();
    const std::string token = world->redeem(*relay, world->invite(30));
    auto result = recognize(relay->ws_url("/v1/asr"), token, 25);
    ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
    EXPECT_EQ(result->text, "今天天气不错,我们出去走走。");

    const auto log = world->peer.log();
    // One session at the relay must mean one connection to the service.
    ASSERT_EQ(log["asr"].size(), 1u);
    const auto& upstream = log["asr"][0];
    EXPECT_EQ(dictova::peer::testing::logged_header(upstream["headers"], "X-Api-App-Key"), "test-app-key");
    EXPECT_EQ(dictova::peer::testing::logged_header(upstream["headers"], "Authorization"), std::nullopt)
        << "the user's token must not travel on";
    // Each block continues the checksum of the one before, so the result covers the whole stream;
    // a lost, repeated or swapped block would change it.
    std::uint32_t crc = 0;
    for (int i = 0; i < 25; ++i) crc = dictova::peer::testing::pcm_crc32(pcm_block(i), crc);
    EXPECT_EQ(upstream["pcm_crc32"], crc) << "audio forwarded unchanged and in order";
    EXPECT_TRUE(upstream["last_packet"]);
    // 25 blocks make 2.5 s, which leaves 27.5 of the 30.
    EXPECT_DOUBLE_EQ(world->credits(*relay, token), 30.0 - 2.5);
    // The relay writes its log in its own time, so the line is waited for and not just looked up.
    EXPECT_TRUE(relay->wait_for_log("seconds 2.500 charged 2.500 outcome completed")) << relay->log();
}

// Covers refusals for the token, for credit and for the number of open sessions. The peer's log at
// the end shows whether any of them reached the service.
TEST_P(RelayTest, RefusalsAtTheUpgradeComeBeforeAnyUpstreamConnection) {
    auto relay = world->start({"--max-sessions", "2"});
    const std::string token = world->redeem(*relay, world->invite(60));
    // A code worth nothing can still be redeemed: the token is valid, so the refusal is 402 and
    // not 401.
    const std::string empty = world->redeem(*relay, world->invite(0));

    struct Case {
        const char* name;
        std::string token;
        const char* status;
    };
    for (const Case& c : {Case{"no token", "", "HTTP 401"}, Case{"wrong token", "dvt_nope", "HTTP 401"},
                          Case{"no credit", empty, "HTTP 402"}}) {
        SCOPED_TRACE(c.name);
        auto opened = open_session(*world, *relay, c.token);
        ASSERT_FALSE(opened);
        EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr(c.status));
    }
    // A third session at once is one too many.
    auto first = open_session(*world, *relay, token);
    auto second = open_session(*world, *relay, token);
    // Both must stay in scope until the third attempt, since closing either would free its place.
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
    auto third = open_session(*world, *relay, token);
    ASSERT_FALSE(third);
    EXPECT_THAT(fmt::format("{:#}", third.error()), HasSubstr("HTTP 429"));
    // Counts over the whole test, so the three refusals in the loop are covered as well.
    EXPECT_EQ(world->peer.log()["asr"].size(), 2u) << "only the two admitted sessions reached the service";
}

// Sends 2 s of audio on 1 s of credit. Three reservations of 0.3 s make 0.9, so the remaining 0.1,
// less than a full reservation, has to be usable for exactly one second to go through.
TEST_P(RelayTest, CreditRunningOutEndsTheSessionWith402AfterWhatWasPaidFor) {
    auto relay = world->start({"--reserve-seconds", "0.3"});
    const std::string token = world->redeem(*relay, world->invite(1.0));
    auto result = recognize(relay->ws_url("/v1/asr"), token, 20);
    ASSERT_FALSE(result);
    // The kind is checked as well as the text, because a program decides by the kind what to do.
    EXPECT_EQ(result.error().kind(), voxlet_core::ErrorKind::CreditsExhausted) << fmt::format("{:#}", result.error());
    EXPECT_THAT(fmt::format("{:#}", result.error()), HasSubstr("402"));
    // The peer logs what it read on its own time: wait until the paid second is in, then check that no more came.
    for (int i = 0; i < 100 && peer_pcm_seconds(world->peer.log()) < 1.0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_DOUBLE_EQ(peer_pcm_seconds(world->peer.log()), 1.0) << "exactly the paid second went on";
    EXPECT_DOUBLE_EQ(world->credits(*relay, token), 0.0);
    // And the next session is refused at the door.
    auto again = open_session(*world, *relay, token);
    ASSERT_FALSE(again);
    EXPECT_THAT(fmt::format("{:#}", again.error()), HasSubstr("HTTP 402"));
}

// Each case opens a session of its own on the same relay and breaks the exchange in a different
// way. All must end settled and free of charge.
TEST_P(RelayTest, BadFramesEndTheSessionAndItIsSettled) {
    // A short idle limit, so the silent client is given up after half a second and not after the
    // default 15 seconds.
    auto relay = world->start({"--client-idle-ms", "500"});
    const std::string token = world->redeem(*relay, world->invite(30));
    const auto opening = protocol::build_full_client_request(protocol::as_bytes(R"({"audio":{}})"));
    struct Case {
        const char* name;
        std::vector<protocol::Bytes> frames;  // after the opening request unless it is left out
        bool open_first;
        std::optional<std::uint32_t> error_code;  // the error frame expected; nothing: the connection ends
    };
    const protocol::Bytes size_lies = {0x11, 0x20, 0x11, 0x00, 0x00, 0x00, 0x00, 0x09, 'a', 'b', 'c'};
    // The oversized message has 204,800 bytes against a default limit of 65,536; there the
    // connection just ends, so no error code is expected. The silent case sends nothing after the
    // opening request and relies on the idle limit.
    const Case cases[] = {
        {"size field disagrees", {size_lies}, true, 45000001},
        {"audio before the opening request", {protocol::build_audio_packet(pcm_block(0))}, false, 45000001},
        {"a message past the size cap", {protocol::Bytes(200 * 1024, 0x11)}, true, std::nullopt},
        {"a client that goes silent", {}, true, 45000081},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_session(*world, *relay, token);
        ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
        auto& conn = opened->connection;
        // Captures by reference, which holds because run finishes the coroutine within this turn
        // of the loop. Gives the code of the first error frame, or nothing when the connection
        // ends without one.
        auto exchange = [&]() -> boost::asio::awaitable<std::optional<std::uint32_t>> {
            if (c.open_first) {
                (void)co_await client::send_frame(conn, opening);
                (void)co_await client::next_frame_opt(conn);  // the service's answer
            }
            // Results are ignored: the relay may close while frames are still being sent, and what
            // counts is what comes back.
            for (const auto& f : c.frames) (void)co_await client::send_frame(conn, f);
            // Reads past any other frames. A failed read and a closed connection both end the
            // wait.
            while (true) {
                auto frame = co_await client::next_frame_opt(conn);
                if (!frame || !*frame) co_return std::nullopt;
                if (const auto* e = (**frame).get_if<protocol::ServerFrame::Error>()) co_return e->code;
            }
        };
        EXPECT_EQ(world->run(exchange()), c.error_code);
        ++n;
        // This case's session settled: one more log line for it.
        auto settled = [&] {
            const std::string log = relay->log();
            int lines = 0;
            for (auto at = log.find("charged 0.000 outcome"); at != std::string::npos;
                 at = log.find("charged 0.000 outcome", at + 1))
                ++lines;
            // The log is never cleared, so the count runs over all cases so far: after the third
            // case it must be 3.
            return lines;
        };
        // Allows up to ten seconds. The exact comparison afterwards also catches a session that
        // was settled twice.
        for (int i = 0; i < 500 && settled() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(settled(), n) << relay->log();
    }
    // Every session settled: nothing left reserved.
    auto sessions = world->ledger().sessions(world->ledger().accounts(false)->at(0).id);
    ASSERT_TRUE(sessions);
    // One session for each case: none was turned away unrecorded and none was entered twice.
    ASSERT_EQ(static_cast<int>(sessions->size()), n);
    for (const auto& s : *sessions) EXPECT_TRUE(s.settled) << s.id;
    // Whatever was reserved has gone back, so the balance is the full 30 again.
    EXPECT_DOUBLE_EQ(world->credits(*relay, token), 30.0);
}

// The peer refuses with 503, which the relay passes on as a 502 answer to the upgrade, so the
// client learns of it before sending audio.
TEST_P(RelayTest, AFailingServiceIsAnErrorTheAppRetriesAndCostsNothing) {
    // Set before the session is opened, as the relay contacts the service during the upgrade.
    world->peer.set_script({{"asr", {{"refuse", {{"status", 503}}}}}});
    auto relay = world->start();
    const std::string token = world->redeem(*relay, world->invite(10));
    auto opened = open_session(*world, *relay, token);
    ASSERT_FALSE(opened);
    EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("HTTP 502"));
    EXPECT_DOUBLE_EQ(world->credits(*relay, token), 10.0);
}

// A request that is let through comes first, followed by one with a wrong token and one that is
// too large.
TEST_P(RelayTest, PolishingIsRelayedAndBodiesPastTheCapAreRefused) {
    auto relay = world->start();
    const std::string token = world->redeem(*relay, world->invite(10));
    const json request = {{"model", "m"},
                          {"input",
                           {{{"role", "system"}, {"content", {{{"type", "input_text"}, {"text", "tidy"}}}}},
                            {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "你好"}}}}}}}};
    auto res = world->http(*relay, "POST", "/v1/polish", token, request.dump());
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_THAT(res.body, HasSubstr("你好"));
    const auto http = world->peer.log()["http"];
    ASSERT_EQ(http.size(), 1u);
    // The operator's key stands where the client had sent its own token.
    EXPECT_EQ(dictova::peer::testing::logged_header(http[0]["headers"], "Authorization"), "Bearer test-ark-key");

    EXPECT_EQ(world->http(*relay, "POST", "/v1/polish", "dvt_nope", request.dump()).status, 401u);
    // 307,200 bytes against the default limit of 262,144. serve_http refuses this while reading,
    // before handle_http sees the request.
    EXPECT_EQ(world->http(*relay, "POST", "/v1/polish", token, std::string(300 * 1024, ' ')).status, 413u);
    // Still the one entry from the accepted request.
    EXPECT_EQ(world->peer.log()["http"].size(), 1u) << "refused requests never reach the service";
}

// Three guesses use up the burst. At one attempt a minute the next is a long way off, so the
// fourth request is refused whatever it contains.
TEST_P(RelayTest, GuessingCodesIsStoppedPerAddress) {
    auto relay = world->start({"--redeem-burst", "3", "--redeem-per-minute", "1"});
    const std::string code = world->invite(5);
    // i + 2 gives the endings 2, 3 and 4, which keeps the guesses within the characters a code can
    // have, so they fail as unknown.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(world->http(*relay, "POST", "/v1/auth/redeem", "", json{{"code", fmt::format("DV-2222-222{}", i + 2)}}.dump()).status,
                  404u);
    EXPECT_EQ(world->http(*relay, "POST", "/v1/auth/redeem", "", json{{"code", code}}.dump()).status, 429u)
        << "even a right code, once the address is over its limit";
}

// The revocation comes from a separate process that writes to the database, so the running relay
// has to look the account up again and cannot rely on its earlier answer.
TEST_P(RelayTest, RevokedAccountsAreRefusedAtTheirNextRequest) {
    auto relay = world->start();
    const std::string code = world->invite(5);
    const std::string token = world->redeem(*relay, code);
    // Shows that the token worked before, so the 401 below comes from the revocation.
    EXPECT_EQ(world->http(*relay, "GET", "/v1/me", token).status, 200u);
    auto r = dictova::relay::testing::run({"account", "revoke", "--db", world->db, code});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(world->http(*relay, "GET", "/v1/me", token).status, 401u);
    auto opened = open_session(*world, *relay, token);
    ASSERT_FALSE(opened);
    EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("HTTP 401"));
}

// SIGKILL leaves the relay no chance to settle, so the charge can only come from what it had
// recorded while running.
TEST_P(RelayTest, AKilledRelaySettlesItsOpenSessionsAtTheNextStart) {
    // Records every 100 ms, so little audio can be unrecorded at any moment. The name is given
    // again at the restart.
    auto relay = world->start({"--record-ms", "100"}, "crash-test");
    const std::string code = world->invite(30);
    const std::string token = world->redeem(*relay, code);
    auto opened = open_session(*world, *relay, token);
    ASSERT_TRUE(opened);
    auto& conn = opened->connection;
    constexpr int kBlocks = 15;
    // The lambda is a temporary that lives until the end of this statement, which is long enough
    // because run returns only when the coroutine is done.
    world->run([&]() -> boost::asio::awaitable<void> {
        (void)co_await client::send_frame(conn, protocol::build_full_client_request(protocol::as_bytes("{}")));
        (void)co_await client::next_frame_opt(conn);
        for (int i = 0; i < kBlocks; ++i) (void)co_await client::send_frame(conn, protocol::build_audio_packet(pcm_block(i)));
    }());
    // Until the peer has it all and the relay has recorded it.
    for (int i = 0; i < 100 && peer_pcm_seconds(world->peer.log()) < kBlocks * 0.1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Four record intervals, so that the last block is in the ledger before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    relay->kill9();
    {
        auto sessions = world->ledger().sessions(world->account_of(code));
        ASSERT_TRUE(sessions && sessions->size() == 1u);
        // Makes sure that the restart has something to settle.
        EXPECT_FALSE(sessions->at(0).settled);
    }
    // serve looks for sessions of its own instance at start, so it takes the same name to find
    // this one.
    auto again = world->start({}, "crash-test");
    EXPECT_TRUE(again->wait_for_log("settled 1 sessions left open by an earlier run")) << again->log();
    auto sessions = world->ledger().sessions(world->account_of(code));
    ASSERT_TRUE(sessions && sessions->size() == 1u);
    EXPECT_TRUE(sessions->at(0).settled);
    // The ledger counts milliseconds: 15 blocks of 100 ms are 1500.
    EXPECT_EQ(sessions->at(0).used, kBlocks * 100) << "charged from the last record";
    // 30 less 1.5 leaves 28.5; what was reserved beyond that is free again.
    EXPECT_DOUBLE_EQ(world->credits(*again, token), 30.0 - kBlocks * 0.1);
}

// Eight sessions compete for one account through two processes, so the database alone can keep
// their reservations apart.
TEST_P(RelayTest, ConcurrentSessionsOnTwoInstancesNeverOverdrawAndSettleOnce) {
    // Two relays on one database (with SQLite, both open the same file).
    auto a = world->start({"--reserve-seconds", "0.3", "--max-sessions", "20"}, "a");
    // The limit of 20 sessions is well above the eight opened, so credit is the only reason left
    // for a refusal.
    auto b = world->start({"--reserve-seconds", "0.3", "--max-sessions", "20"}, "b");
    const std::string code = world->invite(2.0);
    const std::string token = world->redeem(*a, code);
    std::vector<std::pair<std::string, std::string>> sessions;
    sessions.reserve(8);
    // Odd numbers go to b and even ones to a, four each.
    for (int i = 0; i < 8; ++i) sessions.emplace_back((i % 2 ? b : a)->ws_url("/v1/asr"), token);
    const auto results = recognize_all(sessions, 10, std::chrono::milliseconds(20));
    int refused = 0;
    for (const auto& r : results)
        if (!r) {
            // A refusal may come at the upgrade or in mid-session; the text holds 402 either way.
            EXPECT_THAT(fmt::format("{:#}", r.error()), HasSubstr("402"));
            ++refused;
        }
    EXPECT_GT(refused, 0) << "eight seconds of audio on two seconds of credit";

    // Three separate accounts of the same audio are compared below: what the peer received, what
    // left the balance, and what the session rows add up to.
    const double forwarded = peer_pcm_seconds(world->peer.log());
    const double left = world->credits(*b, token);
    EXPECT_GE(left, 0.0);
    // The tiny allowance is for rounding in the sums, far less than one block.
    EXPECT_LE(forwarded, 2.0 + 1e-9) << "never more audio than credit";
    EXPECT_NEAR(2.0 - left, forwarded, 1e-9) << "charged exactly what was forwarded";
    auto rows = world->ledger().sessions(world->account_of(code));
    ASSERT_TRUE(rows);
    double used = 0;
    for (const auto& s : *rows) {
        EXPECT_TRUE(s.settled) << s.id;
        // Milliseconds to seconds, to compare with the peer's figure.
        used += static_cast<double>(s.used) / 1000.0;
    }
    EXPECT_NEAR(used, forwarded, 1e-9);
    // A revocation on one instance is seen by the other at its next request.
    ASSERT_EQ(dictova::relay::testing::run({"account", "revoke", "--db", world->db, code}).status, 0);
    // Both are asked, as either could have kept the account from its earlier requests.
    EXPECT_EQ(world->http(*a, "GET", "/v1/me", token).status, 401u);
    EXPECT_EQ(world->http(*b, "GET", "/v1/me", token).status, 401u);
}

// The session is still open and unfinished when SIGTERM arrives, so the relay has to end and
// settle it on its way out.
TEST_P(RelayTest, StoppingTheRelaySettlesEverySession) {
    auto relay = world->start();
    const std::string code = world->invite(30);
    const std::string token = world->redeem(*relay, code);
    auto opened = open_session(*world, *relay, token);
    ASSERT_TRUE(opened);
    world->run([&]() -> boost::asio::awaitable<void> {
        auto& conn = opened->connection;
        (void)co_await client::send_frame(conn, protocol::build_full_client_request(protocol::as_bytes("{}")));
        (void)co_await client::next_frame_opt(conn);
        for (int i = 0; i < 7; ++i) (void)co_await client::send_frame(conn, protocol::build_audio_packet(pcm_block(i)));
    }());
    // Seven blocks are 0.7 s. Waiting for the peer to have them makes the charge below
    // predictable.
    for (int i = 0; i < 100 && peer_pcm_seconds(world->peer.log()) < 0.7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Returns after the process has exited, so the ledger can be read at once without waiting.
    EXPECT_EQ(relay->stop(), 0);
    auto sessions = world->ledger().sessions(world->account_of(code));
    ASSERT_TRUE(sessions && sessions->size() == 1u);
    EXPECT_TRUE(sessions->at(0).settled);
    EXPECT_EQ(sessions->at(0).used, 700);
}

// Runs on SQLite alone and checks what the relay serves besides the app's requests: release files
// and the figures on their own port.
TEST(RelayServing, ReleasesAndMetrics) {
    World world("sqlite");
    // The secret file below lies right beside this folder, so a path that climbs one level would
    // find it.
    const auto releases = std::filesystem::path(world.dir) / "releases";
    std::filesystem::create_directories(releases);
    std::ofstream(releases / "latest.json") << R"({"version":"9.9.9"})";
    std::ofstream(std::filesystem::path(world.dir) / "secret.txt") << "not for you";
    // A free port for the metrics address.
    boost::asio::io_context io;
    // The relay prints only its main port, so the metrics port has to be known beforehand: bind to
    // port 0, read the number and close again, since the relay must bind it itself.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto metrics_port = probe.local_endpoint().port();
    probe.close();
    auto relay = world.start({"--releases", releases.string(), "--metrics", fmt::format("127.0.0.1:{}", metrics_port)});

    struct Case {
        const char* path;
        unsigned status;
    };
    // Tries to climb out both plainly and with an encoded slash, then a hidden file, a missing one
    // and an unknown path. They all get the same 404, so the answer does not tell which exists.
    for (const auto& c : {Case{"/releases/latest.json", 200}, Case{"/releases/../secret.txt", 404},
                          Case{"/releases/..%2Fsecret.txt", 404}, Case{"/releases/.hidden", 404},
                          Case{"/releases/missing.bin", 404}, Case{"/nowhere", 404}}) {
        SCOPED_TRACE(c.path);
        auto res = world.http(*relay, "GET", c.path);
        EXPECT_EQ(res.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body, R"({"version":"9.9.9"})");
        }
    }
    const std::string token = world.redeem(*relay, world.invite(10));
    // Five blocks give one session of 0.5 s, and the wrong token after it gives one refusal: the
    // three figures checked below.
    ASSERT_TRUE(recognize(relay->ws_url("/v1/asr"), token, 5));
    (void)world.http(*relay, "GET", "/v1/me", "dvt_nope");
    voxlet_core::http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/metrics", metrics_port);
    auto res = voxlet_core::http::send_blocking(req);
    ASSERT_TRUE(res);
    // The newline belongs to the match: without it a count of 10 or 12 would pass as 1.
    EXPECT_THAT(res->body, HasSubstr("dictova_relay_sessions_total 1\n"));
    EXPECT_THAT(res->body, HasSubstr("dictova_relay_audio_seconds_total 0.5\n"));
    EXPECT_THAT(res->body, HasSubstr("dictova_relay_refusals_total{reason=\"token\"} 1\n"));
}

#ifdef DICTOVA_CLI_BINARY
// The app's own command line in hosted mode, through the relay, its address stored by the settings
// command (no DICTOVA_HOSTED_BASE_URL): the balance, the doctor and a recognition follow it.
TEST(RelayServing, DictovaCliFollowsTheServiceAddressItsSettingsCommandStored) {
    World world("sqlite");
    auto relay = world.start();
    const std::string token = world.redeem(*relay, world.invite(30));
    const std::string wav = world.dir + "/speech.wav";
    // Needs sox. Makes two seconds of tone at 16 kHz, mono, 16 bits; the length decides the charge
    // below.
    ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 '{}' synth 2 sine 440 2>/dev/null", wav).c_str()), 0);
    const std::string out = world.dir + "/cli.out";
    const auto cli = [&](const std::string& args, const std::string& input = "") {
        // Clears the keys and the address from the environment, so only the stored setting can
        // lead to the relay, and puts the settings and home folders inside the test's own. The
        // input goes in on standard input within single quotes, so it must not contain any itself.
        const std::string command = fmt::format(
            "printf '%s' '{0}' | env -u DOUBAO_APP_KEY -u DOUBAO_ACCESS_KEY -u ARK_API_KEY -u DICTOVA_HOSTED_BASE_URL "
            "-u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME='{1}/cfg' HOME='{1}' DICTOVA_TOKEN='{2}' '{3}' {4} >'{5}' 2>&1",
            input, world.dir, token, DICTOVA_CLI_BINARY, args, out);
        // The raw status from system, good only for comparing with 0.
        const int status = std::system(command.c_str());
        std::ifstream in(out);
        // The output file is overwritten by each call, so it is read before returning.
        return std::pair{status, std::string((std::istreambuf_iterator<char>(in)), {})};
    };

    // Sent with a slash at the end. The check below expects the closing quote right after the
    // port, so the slash must have been dropped.
    const auto [set_status, set] = cli("command set_hosted_base_url", nlohmann::json{{"url", relay->base_url() + "/"}}.dump());
    ASSERT_EQ(set_status, 0) << set;
    EXPECT_THAT(set, HasSubstr(relay->base_url() + "\""));
    const auto [config_status, config] = cli("command get_config");
    EXPECT_THAT(config, HasSubstr(fmt::format("\"hosted_base_url\":\"{}\"", relay->base_url()))) << config;

    EXPECT_THAT(cli("doctor").second, HasSubstr(fmt::format("[正常] 托管服务:{}(设置的服务地址) 有应答\n", relay->base_url())));

    const auto [status, text] = cli("transcribe '" + wav + "'");
    EXPECT_EQ(status, 0) << text;
    EXPECT_THAT(text, HasSubstr("今天天气不错,我们出去走走。"));
    // Two seconds of audio off 30 leave 28; polishing adds nothing, as its default cost is 0.
    EXPECT_DOUBLE_EQ(world.credits(*relay, token), 28.0);
    EXPECT_EQ(world.peer.log()["http"].size(), 1u) << "polished through the relay as well";
    // The balance as the command line reports it must agree with what the relay answered directly.
    EXPECT_THAT(cli("command get_credits").second, HasSubstr("\"credits_remaining\":28.0"));
}
#endif

}  // namespace
