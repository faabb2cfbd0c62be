// The peer behind its delaying relay (--delay-ms): bytes arrive whole and in order both ways, and
// every exchange pays its round trips.
#include "testing/peer_process.hpp"

#include "voxlet_core/http.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace http = voxlet_core::http;
using dictova::peer::testing::PeerOptions;
using dictova::peer::testing::PeerProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The delay applies to each direction, so a round trip costs twice this value: 40 gives 80 ms.
PeerOptions delayed(int one_way_ms, bool tls) {
    PeerOptions o;
    o.tls = tls;
    o.quiet = true;
    o.extra_args = {"--delay-ms", std::to_string(one_way_ms)};
    return o;
}

TEST(Relay, BytesArriveWholeAndInOrderBothWays) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("dictova-relay-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The extra 17 bytes here and 5 in the upload keep both sizes off round numbers (3,145,745 and
    // 2,097,157), so a transfer in power-of-two chunks ends with a short one.
    std::string download(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : download) c = static_cast<char>(random());
    std::ofstream(dir / "big.bin", std::ios::binary) << download;
    std::string upload(2 * 1024 * 1024 + 5, '\0');
    // Plain text, unlike the download, because the upload is read back from the JSON log, which
    // can't carry arbitrary bytes.
    for (auto& c : upload) c = "0123456789abcdef"[random() % 16];

    auto options = delayed(5, true);
    options.releases_dir = dir.string();
    ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
    PeerProcess peer(options);

    http::Request get;
    get.url = peer.http_url("/releases/big.bin");
    get.max_body = 8 * 1024 * 1024;
    http::Request post;
    post.method = "POST";
    post.url = peer.http_url("/upload");
    post.body = upload;
    // Both at once, so that the two directions of two connections interleave.
    auto [got, posted] = voxlet_core::run_blocking(
        [&]() -> boost::asio::awaitable<
                  std::pair<voxlet_core::Result<http::Response>, voxlet_core::Result<http::Response>>> {
            using namespace boost::asio::experimental::awaitable_operators;
            // The operator starts both requests and resumes when both are done, with the results
            // in the order written.
            auto [a, b] = co_await (http::send(get) && http::send(post));
            co_return std::make_pair(std::move(a), std::move(b));
        }());
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    // The upload's status isn't checked; what counts is the body the peer logged.
    ASSERT_TRUE(posted) << fmt::format("{:#}", posted.error());
    EXPECT_EQ(got->status, 200u);
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary.
    EXPECT_TRUE(got->body == download) << "the download came back changed";
    const auto log = peer.log()["http"];
    ASSERT_EQ(log.size(), 2u);
    // The two requests may reach the peer in either order, so the upload is found by its path.
    for (const auto& entry : log) {
        if (entry["path"] == "/upload") {
            EXPECT_TRUE(entry["body"] == upload) << "the upload arrived changed";
        }
    }
    std::filesystem::remove_all(dir);
}

// Each row is a fresh connection and one request: TCP's own round trip, TLS 1.3's one, and the
// request's. The relay must make them cost at least that.
TEST(Relay, EveryRoundTripIsPaid) {
    constexpr int kOneWay = 40;
    ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
    struct Row {
        const char* name;
        bool tls;
        int round_trips;
    };
    for (const Row row : {Row{"http: connect, request", false, 2}, Row{"https: connect, TLS, request", true, 3}}) {
        SCOPED_TRACE(row.name);
        // Each row gets its own peer, started before the clock, so its start-up isn't counted.
        PeerProcess peer(delayed(kOneWay, row.tls));
        http::Request req;
        req.url = peer.http_url("/v1/nothing");
        const auto t0 = Clock::now();
        auto r = http::send_blocking(req);
        const auto took = Clock::now() - t0;
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        // The path isn't served, but a 404 still proves that a full request and answer crossed the
        // relay.
        EXPECT_EQ(r->status, 404u);
        // Only a lower bound, so a slow machine can't fail it: 2 * 40 * 2 = 160 ms for http and 2
        // * 40 * 3 = 240 ms for https.
        EXPECT_GE(took, std::chrono::milliseconds(2 * kOneWay * row.round_trips));
    }
}

}  // namespace
