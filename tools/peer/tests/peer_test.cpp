// The peer's own HTTP endpoints, as other components' tests rely on them.
#include "testing/peer_process.hpp"

#include "voxlet_core/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace http = voxlet_core::http;
using dictova::peer::testing::PeerOptions;
using dictova::peer::testing::PeerProcess;
using nlohmann::json;

// A transport failure fails the test but still returns an empty Response, so the caller carries
// on. An HTTP error status is no failure here; the tests check statuses themselves.
http::Response call(const PeerProcess& peer, std::string method, const std::string& path, std::string body = "",
                    const std::string& token = "") {
    http::Request req;
    req.method = std::move(method);
    req.url = peer.http_url(path);
    req.body = std::move(body);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto r = http::send_blocking(std::move(req));
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return r ? std::move(*r) : http::Response{};
}

// One peer serves all the cases in turn, so the accounts from its command line last throughout
// while the script changes with each case.
TEST(Peer, AccountsFromTheCommandLineAndTheScript) {
    PeerOptions o;
    o.tls = true;
    // The code ABC-123 redeems to tok-1, and tok-1 starts with 2.5 credits, which the balance case
    // reads back as credits_remaining.
    o.extra_args = {"--invite", "ABC-123=tok-1", "--token", "tok-1=2.5"};
    ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
    PeerProcess peer(o);

    struct Case {
        const char* name;
        json script;
        std::string method, path, body, token;
        unsigned status;
        json answer;  // null: not checked
    };
    // Codes are case-sensitive: abc-123 gets a 404 where ABC-123 redeems. The test-token case
    // checks that accounts given on the command line don't push out the default one.
    const Case cases[] = {
        {"redeem", {}, "POST", "/v1/auth/redeem", R"({"code":"ABC-123"})", "", 200, {{"token", "tok-1"}}},
        {"unknown code", {}, "POST", "/v1/auth/redeem", R"({"code":"abc-123"})", "", 404, nullptr},
        {"bad body", {}, "POST", "/v1/auth/redeem", "code", "", 400, nullptr},
        {"balance", {}, "GET", "/v1/me", "", "tok-1", 200, {{"code_masked", "to****"}, {"credits_remaining", 2.5}}},
        {"default account still there", {}, "GET", "/v1/me", "", "test-token", 200, nullptr},
        {"unknown token", {}, "GET", "/v1/me", "", "nope", 401, nullptr},
        {"scripted balance status", {{"accounts", {{"me_status", 410}}}}, "GET", "/v1/me", "", "tok-1", 410, nullptr},
        {"scripted redeem",
         {{"accounts", {{"redeem_status", 201}, {"redeem_body", {{"token", "t"}}}}}},
         "POST",
         "/v1/auth/redeem",
         "{}",
         "",
         201,
         {{"token", "t"}}},
        {"script adds a token",
         {{"accounts", {{"tokens", {{"t2", {{"code_masked", "X"}, {"credits", 0}}}}}}}},
         "GET",
         "/v1/me",
         "",
         "t2",
         200,
         {{"code_masked", "X"}, {"credits_remaining", 0}}},
        {"any status for any path",
         {{"routes", {{"/v1/me", {{"status", 503}, {"body", "down"}}}}}},
         "GET",
         "/v1/me",
         "",
         "tok-1",
         503,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // {} in the table makes a null json, sent here as an empty object. A new script has to
        // replace the old one, not merge with it: the t2 case expects 200 although me_status was
        // 410 two cases before.
        peer.set_script(c.script.is_null() ? json::object() : c.script);
        auto r = call(peer, c.method, c.path, c.body, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Comparing parsed JSON leaves key order and spacing out of it.
        if (!c.answer.is_null()) {
            EXPECT_EQ(json::parse(r.body), c.answer);
        }
    }
    // One entry per case, so the set_script calls in between must not appear in this log. Entries
    // come in order of arrival, which makes the first one the redeem call.
    const auto log = peer.log()["http"];
    EXPECT_EQ(log.size(), std::size(cases));
    EXPECT_EQ(log[0]["body"], R"({"code":"ABC-123"})");
}

TEST(Peer, ReleasesFromAFolderOnly) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("dictova-peer-releases-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "latest.json") << R"({"version":"9.9.9"})";
    // The explicit length of 6 keeps the zero byte and what follows; without it the string would
    // end after two bytes.
    std::ofstream(dir / "app.tar.gz", std::ios::binary) << std::string("\x1f\x8b\x00pkg", 6);
    // A real file just outside the folder, so that a path which climbed out would find something
    // to serve and the 404s below mean something.
    std::ofstream(dir.parent_path() / "outside.txt") << "secret";
    PeerOptions o;
    o.releases_dir = dir.string();
    PeerProcess peer(o);

    EXPECT_EQ(call(peer, "GET", "/releases/latest.json").body, R"({"version":"9.9.9"})");
    EXPECT_EQ(call(peer, "GET", "/releases/app.tar.gz").body, std::string("\x1f\x8b\x00pkg", 6));
    // The second path is the first with its dots and slash percent-encoded, so decoding must not
    // open what the plain form is refused. The others try a hidden name and the bare folder.
    for (const char* bad :
         {"/releases/../outside.txt", "/releases/%2e%2e%2foutside.txt", "/releases/.hidden", "/releases/"})
        EXPECT_EQ(call(peer, "GET", bad).status, 404u) << bad;
    // The script's release takes precedence over the folder, where latest.json still says 9.9.9.
    peer.set_script({{"release", {{"latest", {{"version", "1.0.0"}}}}}});
    EXPECT_EQ(json::parse(call(peer, "GET", "/releases/latest.json").body)["version"], "1.0.0");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir.parent_path() / "outside.txt");
}

TEST(Peer, PolishCallsFollowTheirSessions) {
    PeerProcess peer;
    // Each call uses up one entry: the first gets the 500, the second the reply with {input}
    // filled in. The third finds the list used up and gets the default, the input unchanged.
    peer.set_script({{"polish", {{"sessions", {{{"status", 500}}, {{"reply", "二:{input}"}}}}}}});
    // Only the user's text is expected back; the system text "s" must not turn up in the reply.
    const std::string body =
        R"({"model":"m","input":[{"role":"system","content":[{"type":"input_text","text":"s"}]},{"role":"user","content":[{"type":"input_text","text":"你好"}]}]})";
    EXPECT_EQ(call(peer, "POST", "/api/v3/responses", body, "test-ark-key").status, 500u);
    auto second = json::parse(call(peer, "POST", "/api/v3/responses", body, "test-ark-key").body);
    // The text sits in the second output item, behind a reasoning item, so a client can't simply
    // take the first.
    EXPECT_EQ(second["output"][0]["type"], "reasoning");
    EXPECT_EQ(second["output"][1]["content"][0]["text"], "二:你好");
    EXPECT_EQ(
        json::parse(
            call(peer, "POST", "/api/v3/responses", body, "test-ark-key").body)["output"][1]["content"][0]["text"],
        "你好");
}

}  // namespace
