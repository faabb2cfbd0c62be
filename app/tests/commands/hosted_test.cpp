// redeem_invite, get_credits and fetch_me against dictova-peer over real TLS, with the token
// stored in a real keyring (tests/env/with-keyring.sh).
#include "commands/account.hpp"
#include "commands/table.hpp"
#include "support/keyring.hpp"
#include "support/test_home.hpp"
#include "testing/peer_process.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using dictova::commands::CreditsInfo;
using dictova::test_support::keyring;
using dictova::test_support::settings;
using dictova::test_support::LogCapture;
using dictova::test_support::TestHome;
using nlohmann::json;
namespace commands = dictova::commands;
namespace peer = dictova::peer::testing;

namespace {

// Drives the coroutine to its end on the calling thread's behalf, so that a test can call an
// account function without going through the command table.
voxlet_core::Result<CreditsInfo> run(boost::asio::awaitable<voxlet_core::Result<CreditsInfo>> op) {
    return voxlet_core::run_blocking(std::move(op));
}

// The page's view: the table's async entries, as the bridge calls them.
voxlet_core::Result<commands::Json> call(const char* name, json args = json::object()) {
    // An unknown name comes back as an error result, not as an exception, so tests of failures
    // compare the message as well.
    for (const auto& c : dictova::test_support::command_table())
        if (c.name == name) return c.run(args);
    return voxlet_core::Error("no such command");
}

// A depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A valid balance with one more member, arrays nested `depth` deep inside the answer's object.
std::string balance_nested(std::size_t depth) {
    // The surrounding object is a level of its own: a depth of 63 makes 64 levels in all, and 64
    // makes 65.
    return R"({"code_masked":"A","credits_remaining":1,"x":)" + nested_arrays(depth) + "}";
}

// Gives each test its own home, log capture and TLS peer, and points the account commands at that
// peer. The members exist before SetUp runs, so the server's address is known when it is put into
// the environment. The test authority's certificate is named there too, or the TLS handshake with
// the peer would fail.
class Hosted : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring outlives a single test, so whatever an earlier one stored is removed first.
        // A failed removal ends the set-up, and the test body does not run.
        for (const char* a : {"doubao_app_key", "doubao_access_key", "ark_api_key", "invite_token"})
            ASSERT_TRUE(keyring().remove(a)) << "Secret Service unreachable";
        ::setenv("SSL_CERT_FILE", peer::test_ca().ca.c_str(), 1);
        ::setenv("DICTOVA_HOSTED_BASE_URL", server.http_url().c_str(), 1);
        // The time limit belongs to the process, not to the fixture. Some tests shorten it, so it
        // is put back before each one.
        commands::set_request_timeout(std::chrono::seconds(10));
    }

    std::optional<std::string> stored_token() { return keyring().get("invite_token").value(); }
    // The requests stand in the order in which the peer received them, which the tests use by
    // index and through back().
    std::vector<json> requests() { return server.log()["http"].get<std::vector<json>>(); }
    // New accounts take the place of those scripted before: a token known to one table row is
    // unknown to the next.
    void script_accounts(json accounts) { server.set_script({{"accounts", std::move(accounts)}}); }

    TestHome home;
    LogCapture log{false};
    // A member initialiser has to be one expression, so a lambda called on the spot fills in the
    // options.
    peer::PeerProcess server{[] {
        peer::PeerOptions o;
        o.tls = true;
        o.quiet = true;
        return o;
    }()};
};

}  // namespace

TEST(InviteCode, IsTrimmedAndUpperCasedWhateverTheLocale) {
    // Trimming covers Unicode blanks such as U+3000 and U+00A0, not just ASCII ones. Upper-casing
    // can lengthen the code, as "straße" becomes "STRASSE", and a code made only of blanks ends up
    // empty.
    EXPECT_EQ(commands::normalize_invite_code("  dictova-test \n"), "DICTOVA-TEST");
    EXPECT_EQ(commands::normalize_invite_code("\u3000abc\u00a0"), "ABC");
    EXPECT_EQ(commands::normalize_invite_code("straße-ǆ-éi"), "STRASSE-Ǆ-ÉI");
    EXPECT_EQ(commands::normalize_invite_code(" \t "), "");
}

TEST_F(Hosted, RedeemSendsTheNormalisedCodeChecksTheBalanceAndStoresTheToken) {
    auto r = call("redeem_invite", {{"code", "  dictova-test "}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dump(), R"({"code_masked":"DI****ST","credits_remaining":100.0})");
    EXPECT_EQ(stored_token(), "test-token");
    // The log line carries the masked code, never the token or the code as typed.
    EXPECT_EQ(log.out(), std::vector<std::string>{"[commands] redeem_invite:激活成功(DI****ST)"});

    auto http = requests();
    // Redeeming takes two requests: the code is exchanged for a token, then that token is used to
    // read the balance.
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(http[0]["method"], "POST");
    EXPECT_EQ(http[0]["path"], "/v1/auth/redeem");
    EXPECT_EQ(http[0]["body"], R"({"code":"DICTOVA-TEST"})");
    EXPECT_EQ(peer::logged_header(http[0]["headers"], "Content-Type"), "application/json");
    // No token is sent while redeeming, not even as an empty header.
    EXPECT_EQ(peer::logged_header(http[0]["headers"], "Authorization"), std::nullopt);
    EXPECT_EQ(http[1]["method"], "GET");
    EXPECT_EQ(http[1]["path"], "/v1/me");
    EXPECT_EQ(peer::logged_header(http[1]["headers"], "Authorization"), "Bearer test-token");

    auto credits = call("get_credits");
    ASSERT_TRUE(credits);
    // Asking for the balance later gives the same JSON as redeeming did.
    EXPECT_EQ(*credits, *r);
}

TEST_F(Hosted, RedeemFailures) {
    // The error is compared as a prefix, because the text after a decoding error is not fixed for
    // each row. The count of requests shows how far the command got: 0 means stopped before
    // sending, 1 after the redeem call, and 2 after the balance call.
    struct Row {
        const char* name;
        const char* code;
        json accounts;
        std::string error;
        std::size_t requests;
    };
    // In the row with two requests the peer issues a token but answers the balance call with 401.
    // The token stored earlier must survive that, so a new one may be saved only after its balance
    // has been read.
    const Row rows[] = {
        {"a blank code never leaves the machine", "  \t ", json::object(), "请输入邀请码", 0},
        {"an unknown code", "nope", json::object(), "邀请码无效", 1},
        {"another status", "dictova-test", {{"redeem_status", 410}}, "服务端异常(HTTP 410)", 1},
        {"a server error", "dictova-test", {{"redeem_status", 500}}, "服务端异常(HTTP 500)", 1},
        {"an answer without a token",
         "dictova-test",
         {{"redeem_status", 200}, {"redeem_body", {{"tok", "x"}}}},
         "响应解码失败:缺少字符串字段 token",
         1},
        {"an answer that is not JSON",
         "dictova-test",
         {{"redeem_status", 200}, {"redeem_body", "{\"token\": \"sk-le"}},
         "响应解码失败:",
         1},
        {"the new token has no balance", "dictova-test", {{"me_status", 401}}, "邀请码已失效", 2},
        {"an answer nested too deep",
         "dictova-test",
         {{"redeem_status", 200}, {"redeem_body", R"({"token":"sk-le","x":)" + nested_arrays(64) + "}"}},
         "响应解码失败:nesting deeper than 64 levels",
         1},
    };
    // A token is in place beforehand, so a failure that overwrites or deletes it would show.
    ASSERT_TRUE(keyring().set("invite_token", "earlier-token"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the peer's request log, so that the count below covers this row alone. The script
        // has to be set after it.
        server.reset();
        script_accounts(row.accounts);
        // A capture for each row keeps the lines of earlier rows out of the comparison.
        LogCapture lines{false};
        auto r = call("redeem_invite", {{"code", row.code}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(row.error)) << r.error().message();
        // Two rows put "sk-le" into the answer in the place of a token; a decoding error must
        // describe the fault without repeating what was received.
        EXPECT_EQ(r.error().message().find("sk-le"), std::string::npos) << "the body is not quoted";
        EXPECT_EQ(requests().size(), row.requests);
        EXPECT_EQ(stored_token(), "earlier-token") << "the stored settings stay as they were";
        if (row.error == "邀请码无效") {
            EXPECT_EQ(lines.out(), std::vector<std::string>{"[commands] redeem_invite:码无效"});
        } else {
            EXPECT_TRUE(lines.out().empty()) << lines.all();
        }
    }
}

TEST_F(Hosted, RedeemAnsweredWith201IsASuccess) {
    // A 201 is good enough for redeeming, while the balance call accepts only 200. The extra
    // member is ignored.
    script_accounts({{"redeem_status", 201}, {"redeem_body", {{"token", "test-token"}, {"extra", 1}}}});
    auto r = call("redeem_invite", {{"code", "x"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stored_token(), "test-token");
}

TEST_F(Hosted, Balance) {
    struct Row {
        const char* name;
        json accounts;
        // No value means that the row must fail, with exactly the text in error.
        std::optional<CreditsInfo> want;
        std::string error = {};
    };
    const json tokens = {{"tokens", {{"tok", {{"code_masked", "AB**"}, {"credits", 12.75}}}}}};
    // An unknown token and a 404 read the same to the user. A number sent as text is refused
    // rather than converted. The last three rows hold the nesting limit at its edge: 63 arrays
    // inside the object are accepted and 64 are not, even in a member that nobody reads. At
    // 200,000 levels the limit has to act during parsing, before recursion could use up the stack.
    const Row rows[] = {
        {"a fractional balance passes through", tokens, CreditsInfo{"AB**", 12.75}},
        {"an unknown token", json::object(), std::nullopt, "邀请码已失效"},
        {"404", {{"me_status", 404}}, std::nullopt, "邀请码已失效"},
        {"201 is not 200",
         {{"me_status", 201}, {"me_body", {{"code_masked", "A"}, {"credits_remaining", 1}}}},
         std::nullopt,
         "服务端异常(HTTP 201)"},
        {"503", {{"me_status", 503}}, std::nullopt, "服务端异常(HTTP 503)"},
        {"credits as text",
         {{"me_status", 200}, {"me_body", {{"code_masked", "A"}, {"credits_remaining", "1"}}}},
         std::nullopt,
         "响应解码失败:缺少数值字段 credits_remaining"},
        {"no code",
         {{"me_status", 200}, {"me_body", {{"credits_remaining", 1}}}},
         std::nullopt,
         "响应解码失败:缺少字符串字段 code_masked"},
        {"an ignored member nested to the cap",
         {{"me_status", 200}, {"me_body", balance_nested(63)}},
         CreditsInfo{"A", 1}},
        {"an ignored member one deeper",
         {{"me_status", 200}, {"me_body", balance_nested(64)}},
         std::nullopt,
         "响应解码失败:nesting deeper than 64 levels"},
        {"200,000 deep",
         {{"me_status", 200}, {"me_body", balance_nested(200'000)}},
         std::nullopt,
         "响应解码失败:nesting deeper than 64 levels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        script_accounts(row.accounts);
        // The token is passed in directly, so neither the keyring nor the environment plays a
        // part.
        auto r = run(commands::fetch_me("tok"));
        ASSERT_EQ(r.has_value(), row.want.has_value()) << (r ? "" : r.error().message());
        if (row.want) {
            EXPECT_EQ(*r, *row.want);
        } else {
            EXPECT_EQ(r.error().message(), row.error);
        }
    }
}

TEST_F(Hosted, GetCreditsFindsTheTokenOrSaysThereIsNone) {
    auto none = call("get_credits");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "未激活邀请码");
    // Without a token the command fails before it contacts the service.
    EXPECT_TRUE(requests().empty());

    // With nothing in the keyring, the token from DICTOVA_TOKEN is used; the header checked below
    // proves which one was sent.
    script_accounts({{"tokens", {{"env-token", {{"code_masked", "EN**"}, {"credits", 3}}}}}});
    ::setenv("DICTOVA_TOKEN", "env-token", 1);
    auto r = call("get_credits");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dump(), R"({"code_masked":"EN**","credits_remaining":3.0})");
    EXPECT_EQ(peer::logged_header(requests().back()["headers"], "Authorization"), "Bearer env-token");
}

TEST_F(Hosted, ASilentServiceEndsInATimeOut) {
    // The peer waits 5000 ms before it answers, far beyond this limit, so both commands must give
    // up by themselves.
    commands::set_request_timeout(std::chrono::milliseconds(300));
    script_accounts({{"delay_ms", 5000}});
    ::setenv("DICTOVA_TOKEN", "test-token", 1);
    auto r = call("get_credits");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("网络错误:请求超时")) << r.error().message();

    auto redeem = call("redeem_invite", {{"code", "dictova-test"}});
    ASSERT_FALSE(redeem);
    EXPECT_TRUE(redeem.error().message().starts_with("网络错误:请求超时")) << redeem.error().message();
    // A redeem that timed out leaves no token behind.
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(Hosted, ACutAnswerAndAnUnreachableServiceAreNetworkErrors) {
    server.set_script(
        {{"routes", {{"/v1/me", {{"status", 200}, {"body", "{\"code_masked\":\"A\"}"}, {"truncate", true}}}}}});
    // The scripted body lacks credits_remaining, so taking the cut answer as complete would give a
    // decoding error. The network prefix shows that the cut itself was noticed.
    auto cut = run(commands::fetch_me("test-token"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("网络错误:")) << cut.error().message();

    ::setenv("DICTOVA_HOSTED_BASE_URL", "https://127.0.0.1:1", 1);
    // Nothing is expected to listen on port 1, so the connection is refused at once instead of
    // running into the time limit.
    auto refused = run(commands::fetch_me("test-token"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("网络错误:")) << refused.error().message();
}

// The account commands carry the token (or lead to it): a clear-text base URL is refused before
// anything is sent, unless it stays on this machine.
TEST_F(Hosted, AClearTextBaseUrlIsRefusedUnlessItIsLoopback) {
    const std::string refused =
        "DICTOVA_HOSTED_BASE_URL 使用明文 http://,会泄露邀请令牌;只允许 https://(本机回环地址除外)";
    ::setenv("DICTOVA_TOKEN", "test-token", 1);
    commands::set_request_timeout(std::chrono::seconds(1));  // were anything sent, it would not wait long
    for (const char* url : {"http://dictova.example.com", "HTTP://dictova.example.com/", "http://10.0.0.1:8080",
                            "http://[::ffff:127.0.0.1]:8080"}) {
        SCOPED_TRACE(url);
        ::setenv("DICTOVA_HOSTED_BASE_URL", url, 1);
        auto credits = call("get_credits");
        ASSERT_FALSE(credits);
        EXPECT_EQ(credits.error().message(), refused);
        auto redeem = call("redeem_invite", {{"code", "dictova-test"}});
        ASSERT_FALSE(redeem);
        EXPECT_EQ(redeem.error().message(), refused);
    }
    EXPECT_TRUE(requests().empty());

    // The same peer in clear text, reached over loopback: allowed.
    script_accounts({{"tokens", {{"test-token", {{"code_masked", "TE**"}, {"credits", 2}}}}}});
    // Loopback is recognised both as an address and by the name localhost.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ::setenv("DICTOVA_HOSTED_BASE_URL", server.url("http", host, "").c_str(), 1);
        auto credits = call("get_credits");
        ASSERT_TRUE(credits) << credits.error().message();
        EXPECT_EQ((*credits)["code_masked"], "TE**");
    }
}

// The settings page's service address: stored through its command, shown as it is, and followed by
// redeeming and the balance ahead of the variable; what every use would refuse is never stored.
TEST_F(Hosted, TheServiceAddressFromThePageLeadsTheAccountCommands) {
    ::setenv("DICTOVA_HOSTED_BASE_URL", "https://127.0.0.1:1", 1);  // nothing answers there
    // The blanks around the address and its final slash are dropped before it is stored; the
    // answer and a later get_config both show the shortened form.
    auto set = call("set_hosted_base_url", {{"url", " " + server.http_url() + "/ "}});
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ((*set)["hosted_base_url"], server.http_url());
    EXPECT_EQ((*call("get_config"))["hosted_base_url"], server.http_url());

    auto redeemed = call("redeem_invite", {{"code", "dictova-test"}});
    ASSERT_TRUE(redeemed) << redeemed.error().message();
    auto credits = call("get_credits");
    ASSERT_TRUE(credits) << credits.error().message();
    // Two requests for redeeming and one for the balance. All three reached this peer although the
    // variable names a port where nothing answers.
    EXPECT_EQ(requests().size(), 3u);

    // The message suggests the secure scheme that matches the one given, https for http and wss
    // for ws. An address without a scheme is reported as invalid, not as clear text.
    const struct Row {
        const char* url;
        std::string error;
    } refused[] = {
        {"http://relay.example.com", "服务地址 使用明文 http://,会泄露邀请令牌;只允许 https://(本机回环地址除外)"},
        {"ws://relay.example.com", "服务地址 使用明文 ws://,会泄露邀请令牌;只允许 wss://(本机回环地址除外)"},
        {"relay.example.com", R"(无效的服务地址: "relay.example.com")"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.url);
        auto r = call("set_hosted_base_url", {{"url", row.url}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.error);
        // A refused address leaves the one stored before in force.
        EXPECT_EQ((*call("get_config"))["hosted_base_url"], server.http_url());
    }

    // Blank goes back to the variable (here: nothing answers).
    auto cleared = call("set_hosted_base_url", {{"url", "  "}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["hosted_base_url"], "");
    commands::set_request_timeout(std::chrono::seconds(2));
    EXPECT_FALSE(call("get_credits"));
    // The count has not moved, so the cleared address was not used again.
    EXPECT_EQ(requests().size(), 3u);
}

// The token goes only to the service that issued it, whether it was redeemed here or stored before
// services were recorded: another address gets none, and going back finds it again.
TEST_F(Hosted, TheTokenGoesOnlyToTheServiceThatIssuedIt) {
    peer::PeerProcess other{[] {
        peer::PeerOptions o;
        o.tls = true;
        o.quiet = true;
        return o;
    }()};
    // The first pass records the issuing service by redeeming. The second puts a token straight
    // into the keyring with no service recorded, and it must be treated as belonging to the
    // address from the variable.
    for (const bool redeemed : {true, false}) {
        SCOPED_TRACE(redeemed ? "redeemed" : "stored earlier");
        if (redeemed) ASSERT_TRUE(call("redeem_invite", {{"code", "dictova-test"}}));
        else ASSERT_TRUE(keyring().set("invite_token", "test-token"));
        ASSERT_TRUE(call("set_hosted_base_url", {{"url", other.http_url()}}));
        auto elsewhere = call("get_credits");
        ASSERT_FALSE(elsewhere);
        // To the user this looks the same as having no token at all.
        EXPECT_EQ(elsewhere.error().message(), "未激活邀请码");
        EXPECT_EQ(other.log()["http"].size(), 0u);
        EXPECT_EQ(stored_token(), "test-token");  // kept for its own service

        ASSERT_TRUE(call("set_hosted_base_url", {{"url", ""}}));  // back to the variable's, which issued it
        auto home_again = call("get_credits");
        ASSERT_TRUE(home_again) << home_again.error().message();
        EXPECT_EQ(peer::logged_header(requests().back()["headers"], "Authorization"), "Bearer test-token");
        ASSERT_TRUE(keyring().remove("invite_token"));
        // Together with the removal above, this forgets which service issued the token. Otherwise
        // the record of the first pass would still be there in the second, which is about a token
        // without one.
        ASSERT_TRUE(settings().update([](dictova::config::RawConfig& raw) { raw.invite_token_service.reset(); }));
    }
}
