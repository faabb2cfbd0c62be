// The shared HTTP client against a real loopback server (plain and TLS) that answers with
// canned bytes, so every framing and failure can be produced exactly.
#include "voxlet_core/http.hpp"

#include "testing/peer_process.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = voxlet_core::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Creates nothing itself: it returns the directory of the shared test CA, to which callers append
// names such as /ca.pem or /server.key.
std::string make_ca_dir() { return dictova::peer::testing::test_ca().dir; }

// The one reaction a CannedServer shows to every connection. When stall is set, response is never
// written.
struct Behaviour {
    std::string response;         // raw bytes written after the request
    bool stall = false;           // never answer; wait for the client to go away
    std::string cert = "server";  // certificate name in the CA dir, for TLS
};

Behaviour answer(std::string raw) { return {std::move(raw), false, "server"}; }
Behaviour stalls() { return {"", true, "server"}; }

http::Request to(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

http::Request with_header(std::string url, std::string name, std::string value) {
    auto r = to(std::move(url));
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

// One connection at a time; records each request it read.
class CannedServer {
public:
    // When the constructor returns, the port is known and connections are already accepted by the
    // kernel, so a test may send at once.
    explicit CannedServer(bool tls, Behaviour b) : tls_(tls), behaviour_(std::move(b)) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, which keeps parallel runs from colliding;
        // port() reads the choice back.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        if (tls_) {
            const auto dir = make_ca_dir();
            ctx_.use_certificate_chain_file(dir + "/" + behaviour_.cert + ".pem");
            ctx_.use_private_key_file(dir + "/" + behaviour_.cert + ".key", asio::ssl::context::pem);
        }
        // Started last because run() uses the acceptor and the TLS context without a lock, so both
        // must be set up by then.
        thread_ = std::thread([this] { run(); });
    }
    ~CannedServer() {
        // The flag must be set before the connect below. When the accept then returns, run() sees
        // the flag and leaves instead of trying to serve the throwaway connection.
        stop_ = true;
        boost::system::error_code ec;
        // Wake the accept with a throwaway connection.
        tcp::socket s(io_);
        s.connect(acceptor_.local_endpoint(), ec);
        // Also waits for a connection still being served; a stalled one ends only when its client
        // closes.
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path = "/x", std::string_view host = "127.0.0.1") const {
        return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port(), path);
    }
    // Returns a copy taken under the lock, because the server thread may still be appending.
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    // A template so that the plain socket and the TLS stream share one exchange: read one request,
    // record it, then answer or stall. The connection closes when the caller's stream goes out of
    // scope, so there is no keep-alive.
    template <typename Stream>
    void serve(Stream& s) {
        boost::system::error_code ec;
        asio::streambuf buf;
        // head counts the bytes up to and including the blank line, but the buffer may already
        // hold part of the body behind it.
        const auto head = asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        std::size_t length = 0;
        // The name with its colon and space is 16 characters long, so the number starts at p + 16,
        // and stoul stops at the line end. The search is case-sensitive; without a match the body
        // length stays 0.
        if (auto p = request.find("Content-Length: "); p != std::string::npos)
            length = std::stoul(request.substr(p + 16));
        // Reads only what is still missing. With a head of 120 bytes, a length of 14 and 125 bytes
        // buffered, 9 more are read.
        if (buf.size() < head + length) asio::read(s, buf, asio::transfer_exactly(head + length - buf.size()), ec);
        request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        {
            // Recorded before the answer is written, so a test that has its response is sure to
            // find the request in requests().
            std::lock_guard lk(mu_);
            requests_.push_back(request);
        }
        if (behaviour_.stall) {
            char c;
            // Blocks until the client closes or sends something, which leaves the client's own
            // time limit as what ends the exchange.
            s.read_some(asio::buffer(&c, 1), ec);
            return;
        }
        // Nothing follows the write, not even a TLS shutdown, so a response without a length ends
        // for the client when the connection closes.
        asio::write(s, asio::buffer(behaviour_.response), ec);
    }

    void run() {
        while (true) {
            tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            // Checked after the accept because the destructor's wake-up arrives as an ordinary
            // connection.
            if (stop_ || ec) return;
            if (!tls_) {
                serve(sock);
                continue;
            }
            asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
            s.handshake(asio::ssl::stream_base::server, ec);
            // A client that refuses the certificate breaks the handshake. That connection is
            // dropped unrecorded and the loop goes on to the next one.
            if (!ec) serve(s);
        }
    }

    bool tls_;
    Behaviour behaviour_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    asio::ssl::context ctx_{asio::ssl::context::tls_server};
    // Set by the thread that destroys the server and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class HttpTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so a test may point SSL_CERT_FILE elsewhere without
    // restoring it.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", (make_ca_dir() + "/ca.pem").c_str(), 1);
        // A proxy that would swallow every request: the client must never use it.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::setenv(v, "http://127.0.0.1:9", 1);
    }
};

TEST_F(HttpTest, PostsAndReadsTheAnswerOverPlainAndTls) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        CannedServer server(tls, answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\nX-Trace: a\r\n\r\nnope!"));
        http::Request req;
        req.method = "POST";
        req.url = server.url("/api/v3/responses?q=1");
        req.headers = {{"Authorization", "Bearer sekrit"}, {"Content-Type", "application/json"}};
        req.body = R"({"a":"你好"})";
        auto r = http::send_blocking(req);
        // A 401 is still a successful result: error statuses are left to the caller, and only a
        // failed exchange yields an error.
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->status, 401u);
        EXPECT_EQ(r->reason, "Unauthorized");
        EXPECT_EQ(r->body, "nope!");
        // The server sent X-Trace, so the lookup must not depend on letter case.
        ASSERT_NE(http::find_header(r->headers, "x-trace"), nullptr);
        EXPECT_EQ(*http::find_header(r->headers, "x-trace"), "a");

        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests for a prefix. The query
        // string has to be part of the request line.
        EXPECT_EQ(seen[0].rfind("POST /api/v3/responses?q=1 HTTP/1.1\r\n", 0), 0u) << seen[0];
        EXPECT_NE(seen[0].find(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())), std::string::npos);
        EXPECT_NE(seen[0].find("Authorization: Bearer sekrit\r\n"), std::string::npos);
        // The length counts bytes, not characters: this body has 10 characters but 14 bytes, as
        // each of the two Chinese ones takes 3 in UTF-8.
        EXPECT_NE(seen[0].find(fmt::format("Content-Length: {}\r\n", req.body.size())), std::string::npos);
        EXPECT_TRUE(seen[0].ends_with("\r\n\r\n" + req.body));
    }
}

TEST_F(HttpTest, ReadsChunkedAndEofDelimitedBodies) {
    // Neither response carries a Content-Length. The first ends with the zero-sized chunk after 3
    // + 2 bytes, the second only when the server closes, and both must give the same five bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde"},
    };
    for (bool tls : {false, true}) {
        for (const auto& [name, raw] : cases) {
            SCOPED_TRACE(fmt::format("{} tls={}", name, tls));
            CannedServer server(tls, answer(raw));
            auto r = http::send_blocking(to(server.url()));
            ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
            EXPECT_EQ(r->status, 200u);
            EXPECT_EQ(r->body, "abcde");
        }
    }
}

TEST_F(HttpTest, FailuresNameTheirStage) {
    // One failure: how the server behaves, how the request is changed, and what the error must
    // say. A kind left out means the error must carry none, since the comparison below covers that
    // too.
    struct Case {
        const char* name;
        bool tls;
        Behaviour server;
        std::function<void(http::Request&)> tweak;
        std::string expect;  // substring of "{:#}"
        std::optional<voxlet_core::ErrorKind> kind = std::nullopt;
    };
    using voxlet_core::ErrorKind;
    // The time limits also pin how durations are printed: 300ms stays in milliseconds, 1s is whole
    // and 1200ms becomes 1.2s. The body cap is exceeded by 100 bytes against 10, and the early
    // close delivers 3 of the 10 bytes announced.
    const Case cases[] = {
        {"time limit", false, stalls(), [](auto& r) { r.timeout = 300ms; }, "请求超时(300ms)", ErrorKind::TimedOut},
        {"time limit over TLS", true, stalls(), [](auto& r) { r.timeout = 1s; }, "请求超时(1s)", ErrorKind::TimedOut},
        {"time limit in fractions of a second", false, stalls(), [](auto& r) { r.timeout = 1200ms; }, "请求超时(1.2s)",
         ErrorKind::TimedOut},
        {"body cap", false, answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')),
         [](auto& r) { r.max_body = 10; }, "响应体超过上限(10 字节)"},
        {"host name mismatch",
         true,
         {"HTTP/1.1 200 OK\r\n\r\n", false, "elsewhere"},
         nullptr,
         "IP address mismatch",
         ErrorKind::ConnectionFailed},
        {"not HTTP", false, answer("SSH-2.0-OpenSSH\r\n\r\n"), nullptr, "读取响应失败"},
        {"closed early", false, answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), nullptr, "读取响应失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.tls, c.server);
        auto req = to(server.url());
        // Rows that need no change to the request pass nullptr, which leaves the function empty;
        // calling it would throw.
        if (c.tweak) c.tweak(req);
        auto r = http::send_blocking(req);
        ASSERT_FALSE(r);
        EXPECT_NE(fmt::format("{:#}", r.error()).find(c.expect), std::string::npos) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r.error().kind(), c.kind);
    }
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
    CannedServer server(true, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    // With /dev/null as the certificate file and a directory that does not exist, no CA is known.
    // The host name matches the certificate, as another test shows, so the missing CA is what
    // makes the handshake fail.
    auto r = http::send_blocking(to(server.url("/", "localhost")));
    ::unsetenv("SSL_CERT_DIR");
    ASSERT_FALSE(r);
    EXPECT_NE(fmt::format("{:#}", r.error()).find("TLS 握手失败"), std::string::npos) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r.error().kind(), voxlet_core::ErrorKind::ConnectionFailed);
}

TEST_F(HttpTest, NameAndAddressBothVerify) {
    // A 204 has no body, so the response is complete without a Content-Length. The same server
    // takes both connections, one after the other.
    CannedServer server(true, answer("HTTP/1.1 204 No Content\r\n\r\n"));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto r = http::send_blocking(to(server.url("/", host)));
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->status, 204u);
        EXPECT_EQ(r->reason, "No Content");
    }
}

TEST_F(HttpTest, BadRequestsFailBeforeAnyConnection) {
    CannedServer server(false, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    // The first four rows break the URL: no scheme, a scheme other than HTTP, an empty host, and a
    // user name with password. The others break a header with a line feed, a NUL, a DEL, or a
    // space in the name. The NUL row passes its length of 3 because a plain literal would end at
    // the NUL.
    const std::pair<http::Request, const char*> cases[] = {
        {to("not a url"), "无效的 URL"},
        {to("ftp://127.0.0.1/x"), "无效的 URL"},
        {to("http:///path"), "无效的 URL"},
        {to("http://user:pw@127.0.0.1/"), "无效的 URL"},
        {with_header(server.url(), "Authorization", "Bearer a\nb"), "无效的请求头值: Authorization"},
        {with_header(server.url(), "X-Key", std::string("a\0b", 3)), "无效的请求头值: X-Key"},
        {with_header(server.url(), "X-Key", "a\x7f"), "无效的请求头值: X-Key"},
        {with_header(server.url(), "Bad Name", "v"), "无效的请求头名"},
    };
    for (const auto& [req, expect] : cases) {
        SCOPED_TRACE(req.url);
        auto r = http::send_blocking(req);
        ASSERT_FALSE(r);
        const auto text = fmt::format("{:#}", r.error());
        EXPECT_NE(text.find(expect), std::string::npos) << text;
        // The message may name the offending header but must not repeat its value, which can be a
        // credential.
        EXPECT_EQ(text.find("Bearer"), std::string::npos) << "a header value leaked: " << text;
    }
    // The header rows carry this server's real URL, so a request sent despite the bad header would
    // have shown up here.
    EXPECT_TRUE(server.requests().empty());
    // A tab is allowed.
    EXPECT_TRUE(http::check_header("X-Key", "a\tb"));
}

TEST_F(HttpTest, RefusedConnectionIsAnError) {
    unsigned short port;
    {
        // Started and destroyed only to learn a port on which nothing listens any more, so that
        // the connect is refused.
        CannedServer gone(false, answer(""));
        port = gone.port();
    }
    auto r = http::send_blocking(to(fmt::format("http://127.0.0.1:{}/", port)));
    ASSERT_FALSE(r);
    EXPECT_NE(fmt::format("{:#}", r.error()).find("连接失败"), std::string::npos) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r.error().kind(), voxlet_core::ErrorKind::ConnectionFailed);
}

// Connections opened ahead, against the peer, whose log says which connection carried what.
class Preconnected : public ::testing::Test {
protected:
    using Peer = dictova::peer::testing::PeerProcess;
    // Without a script the peer gets an empty JSON object. It is quiet, and its log is what the
    // tests read.
    static Peer start(bool tls, nlohmann::json script = nlohmann::json::object()) {
        dictova::peer::testing::PeerOptions o;
        o.tls = tls;
        o.quiet = true;
        o.script = std::move(script);
        return Peer(o);
    }
    void SetUp() override { ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1); }

    // Takes the Preconnect by value and moves it on, so each connection opened ahead serves one
    // request at most. The calling thread blocks while the pool does the work.
    voxlet_core::Result<http::Response> send(std::string url, http::Preconnect ahead) {
        return voxlet_core::run_blocking(pool_.get_executor(), http::send(to(std::move(url)), std::move(ahead)));
    }
    // The connections the peer logged once `n` of them are there (or at the time limit).
    static nlohmann::json connections(const Peer& peer, std::size_t n) {
        // Polls because the peer writes its log on its own schedule. On timeout the shorter list
        // is returned, so callers have to check the size themselves.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto log = peer.log();
        while (log["connections"].size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            log = peer.log();
        }
        return log["connections"];
    }

    // The opening runs on this pool thread, so it makes progress while the test thread sleeps.
    asio::thread_pool pool_{1};
};

TEST_F(Preconnected, TheRequestGoesOnlyOnAConnectionOpenedForItsOrigin) {
    auto secure = start(true);
    auto other = start(true);
    auto plain = start(false);
    // One pairing of a connection opened ahead with a request. ahead_logged_there matters only
    // where reused is false, as it then decides whether an unused connection is expected in the
    // asked peer's log.
    struct Row {
        const char* name;
        std::string ahead;    // the URL the connection was opened for
        std::string request;  // the URL asked for
        const Peer* asked;
        bool reused;
        bool ahead_logged_there;  // the asked peer logs the connection opened ahead
    };
    const Row rows[] = {
        {"same https origin", secure.url("https", "127.0.0.1", "/"), secure.url("https", "127.0.0.1", "/a"), &secure,
         true, true},
        {"same http origin", plain.url("http", "127.0.0.1", "/"), plain.url("http", "127.0.0.1", "/a"), &plain, true,
         true},
        {"host letter case", secure.url("https", "LOCALHOST", "/"), secure.url("https", "localhost", "/a"), &secure,
         true, true},
        {"another host name", secure.url("https", "localhost", "/"), secure.url("https", "127.0.0.1", "/a"), &secure,
         false, true},
        {"another port", other.url("https", "127.0.0.1", "/"), secure.url("https", "127.0.0.1", "/a"), &secure, false,
         false},
        // A TLS peer logs a connection once its first bytes came; this one never sends any.
        {"clear text ahead, TLS asked", secure.url("http", "127.0.0.1", "/"), secure.url("https", "127.0.0.1", "/a"),
         &secure, false, false},
        {"TLS ahead, clear text asked", plain.url("https", "127.0.0.1", "/"), plain.url("http", "127.0.0.1", "/a"),
         &plain, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The peers are shared by the rows, so they are reset before each one; the counts below
        // would otherwise include earlier rows.
        for (const auto* p : {&secure, &other, &plain}) p->reset();
        auto r = send(row.request, http::Preconnect::start(pool_.get_executor(), row.ahead));
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        // The 404 comes from the peer itself, so the request did reach it.
        EXPECT_EQ(r->status, 404u);

        const auto log = row.asked->log();
        ASSERT_EQ(log["http"].size(), 1u);
        // The id of the connection that carried the request, matched below against the connection
        // list.
        const auto carried = log["http"][0]["connection"];
        const bool tls = row.request.starts_with("https");
        for (const auto& c : log["connections"]) {
            if (c["id"] == carried) {
                EXPECT_EQ(c["tls"], tls) << "the request went on a connection of another kind";
            }
        }
        if (row.reused) {
            // A needless second connection might be logged late, so it gets time to appear before
            // the count is checked.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(row.asked->log()["connections"].size(), 1u) << "a second connection was opened";
        } else if (row.ahead_logged_there) {
            // The one opened ahead stays unused beside the fresh one.
            const auto both = connections(*row.asked, 2);
            ASSERT_EQ(both.size(), 2u);
            // The first entry is the connection opened ahead, since the request started later; it
            // must have carried nothing.
            EXPECT_EQ(both[0]["requests"], 0);
            EXPECT_EQ(both[1]["id"], carried);
        }
        // No row asks this peer for anything. Even when the connection ahead was opened to it, the
        // request must not follow.
        EXPECT_TRUE(other.log()["http"].empty());
    }
}

// The service closes connections left idle; the request then goes on a fresh one, unnoticed.
TEST_F(Preconnected, AConnectionClosedWhileIdleIsReplaced) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // The peer closes a connection after 20 ms without traffic; the 300 ms pause below leaves
        // ample room for that.
        auto peer = start(tls, {{"connections", {{"idle_close_ms", 20}}}});
        const auto url = peer.url(tls ? "https" : "http", "127.0.0.1", "/a");
        auto ahead = http::Preconnect::start(pool_.get_executor(), url);
        // Opened, then closed by the peer.
        ASSERT_EQ(connections(peer, 1).size(), 1u);
        std::this_thread::sleep_for(300ms);

        auto r = send(url, std::move(ahead));
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->status, 404u);
        const auto log = peer.log();
        ASSERT_EQ(log["http"].size(), 1u);
        // Exactly two: the idle one with no requests and the fresh one that carried the request. A
        // retry seen by the peer would also have shown as a second entry under http.
        ASSERT_EQ(log["connections"].size(), 2u);
        EXPECT_EQ(log["connections"][0]["requests"], 0);
        EXPECT_EQ(log["http"][0]["connection"], log["connections"][1]["id"]);
    }
}

// An opening that failed costs the request nothing but its own connection.
TEST_F(Preconnected, AFailedOpeningFallsBackToAFreshConnection) {
    auto peer = start(true);
    // Trusting nothing while it opens, the handshake ahead fails; the request's own succeeds.
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto ahead = http::Preconnect::start(pool_.get_executor(), peer.url("https", "127.0.0.1", "/"));
    // The handshake ahead must have read the variable before it is put back, or it would succeed.
    // The request's own connection then succeeds in the same process, so the trusted CAs are read
    // anew and not kept from the first attempt.
    std::this_thread::sleep_for(300ms);
    ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
    auto r = send(peer.url("https", "127.0.0.1", "/a"), std::move(ahead));
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->status, 404u);
}

TEST(HttpReason, StandardPhrases) {
    // Codes without a standard phrase, such as 599 or 0, give an empty text.
    const std::pair<unsigned, const char*> cases[] = {
        {200, "OK"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {599, ""},
        {0, ""},
    };
    for (const auto& [code, phrase] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(http::reason_phrase(code), phrase);
    }
}

}  // namespace

// The flag is true when a URL would send unencrypted data off the machine. Hosts are not matched
// by prefix: localhost.example.com counts as remote. IPv6 loopback is recognised in its long form
// as well as in ::1, while the IPv4-mapped form counts as remote. Malformed http URLs give true,
// but text with another scheme or none gives false.
TEST(HttpClearText, OnlyLoopbackMaySeeClearText) {
    const std::pair<const char*, bool> cases[] = {
        // Clear text that leaves the machine.
        {"http://ark.example.com/api/v3/responses", true},
        {"HTTP://ark.example.com", true},
        {"ws://asr.example.com/sauc", true},
        {"wS://asr.example.com/sauc", true},
        {"http://10.1.2.3:8080/x", true},
        {"http://0.0.0.0/x", true},
        {"http://localhost.example.com/x", true},
        {"http://[::ffff:127.0.0.1]/x", true},
        {"http://[::2]/x", true},
        {"http://2130706433/x", true},    // 127.0.0.1 as one number: not how we read addresses
        {"http:/ark.example.com", true},  // no host: never valid, so never trusted
        {"http://", true},
        // Loopback: 127.0.0.0/8, ::1, localhost.
        {"http://127.0.0.1:9/x", false},
        {"http://127.255.255.254/x", false},
        {"ws://127.0.0.1:9/asr", false},
        {"http://localhost:8080", false},
        {"ws://LOCALHOST/asr", false},
        {"http://[::1]:9/x", false},
        {"ws://[0:0:0:0:0:0:0:1]/x", false},
        // Encrypted, or not a URL any client here takes.
        {"https://ark.example.com", false},
        {"wss://asr.example.com", false},
        {"HTTPS://ark.example.com", false},
        {"ftp://example.com", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, clear] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(http::clear_text_beyond_loopback(url), clear);
    }
}
