// The streaming recognition client against dictova-peer over real WebSocket and TLS.
#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"

#include "../support/log_capture.hpp"
#include "testing/peer_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

namespace {

namespace asr = voxlet_core::asr;
namespace client = voxlet_core::asr::client;
using dictova::peer::testing::PeerOptions;
using dictova::peer::testing::PeerProcess;
using dictova::peer::testing::test_ca;
using nlohmann::json;
using voxlet_core::ErrorKind;
using voxlet_core::run_blocking;
using namespace std::chrono_literals;

constexpr const char* kDirectPath = "/api/v3/sauc/bigmodel_async";
constexpr const char* kHostedPath = "/v1/asr";
// Limits short enough for the failure cases to finish quickly. The expected timeout texts below
// quote them as 300ms and 1.5s, so they have to change together.
const client::RecognizeOptions kFast{.final_frame_timeout = 300ms, .final_total_timeout = 1500ms, .on_text = {}};

// Deterministic, distinct PCM per block so the peer's checksum proves order and completeness.
std::vector<client::AudioBlock> make_blocks(std::size_t count, std::size_t size = 3200) {
    std::vector<client::AudioBlock> blocks;
    for (std::size_t b = 0; b < count; ++b) {
        client::AudioBlock block(size);
        // 131 is odd, so the first byte differs between any two of 256 consecutive blocks: block 0
        // starts with 0, block 1 with 131. A swapped block therefore changes the checksum.
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>((b * 131 + i * 7) & 0xff);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// A finished recording: every block queued, the sender gone.
voxlet_core::Receiver<client::AudioBlock> recording(const std::vector<client::AudioBlock>& blocks) {
    // The capacity must hold the whole recording, because nothing receives yet and try_send does
    // not wait for room. The sender is destroyed on return, which marks the end of the audio
    // behind the queued blocks.
    auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(4096);
    for (const auto& b : blocks) EXPECT_EQ(tx.try_send(b), voxlet_core::TrySend::Ok);
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(rx);
}

// Direct mode: three service keys and no token. The URL scheme follows the peer, so the same
// helper serves the plain and the TLS tests.
asr::AsrConfig direct(const PeerProcess& peer, std::string_view host = "127.0.0.1") {
    return {"test-app-key", "test-access-key", "volc.seedasr.sauc.duration",
            peer.url(peer.tls() ? "wss" : "ws", host, kDirectPath), std::nullopt};
}

// Hosted mode: the keys stay empty and the token alone identifies the account.
asr::AsrConfig hosted(const PeerProcess& peer, std::string token = "test-token") {
    return {"", "", "", peer.ws_url(kHostedPath), std::move(token)};
}

// Expected texts are compared with this alternate form, where an outer message such as "ASR
// WebSocket 建连失败" is followed by its cause.
std::string chain(const voxlet_core::Error& e) { return fmt::format("{:#}", e); }

using dictova::test_support::LogCapture;

// One plain and one TLS peer process serve the whole suite, since starting them for each test
// would be slow. Tests change a peer's behaviour by script and then read what it received from its
// log.
class AsrClientTest : public ::testing::Test {
protected:
    // The variable must be set before the first TLS connection, so that the client accepts
    // certificates signed by the test authority.
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", test_ca().ca.c_str(), 1);
        plain_ = new PeerProcess(PeerOptions{});
        PeerOptions tls;
        tls.tls = true;
        secure_ = new PeerProcess(tls);
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete secure_;
    }
    // Clears what the previous test left on both peers. Tests rely on this when they read their
    // own session as entry 0 of the log.
    void SetUp() override {
        for (auto* p : {plain_, secure_}) {
            p->set_script(json::object());
            p->reset();
        }
    }
    static PeerProcess* plain_;
    static PeerProcess* secure_;
};
PeerProcess* AsrClientTest::plain_ = nullptr;
PeerProcess* AsrClientTest::secure_ = nullptr;

// Every answer's running transcript is handed on as it comes, in order, words whole, the final
// one last; the result is what it always was.
TEST_F(AsrClientTest, RunningTranscriptsAreHandedOnInOrder) {
    const std::string transcript = "今天 the weather 不错";
    plain_->set_script({{"asr", {{"transcript", transcript}}}});
    std::vector<std::string> texts;
    auto options = kFast;
    options.on_text = [&texts](const std::string& text) { texts.push_back(text); };

    auto result = run_blocking(client::recognize(direct(*plain_, "127.0.0.1"), recording(make_blocks(30)), options));
    ASSERT_TRUE(result) << chain(result.error());
    EXPECT_EQ(result->text, transcript);
    // Each step adds one Chinese character, one space or one whole English word. The full
    // transcript stands twice: once as the last running text and once from the final response.
    EXPECT_EQ(texts, (std::vector<std::string>{"今", "今天", "今天 ", "今天 the", "今天 the ", "今天 the weather",
                                               "今天 the weather ", "今天 the weather 不", transcript, transcript}));
}

// Follows one recording through the whole protocol: handshake headers, opening request, audio
// frames, end mark, result and log line.
TEST_F(AsrClientTest, DirectModeOverTlsStreamsEveryBlockAndReturnsTheFinalResult) {
    const std::string transcript = "今天天气不错,我们出去走走。";
    // At half a character per packet, 40 packets cover 20 characters, more than the 14 of the
    // transcript, so all of it can be reached.
    secure_->set_script(
        {{"asr", {{"transcript", transcript}, {"chars_per_packet", 0.5}, {"logid", "20240726155307ABCDEF"}}}});
    const auto blocks = make_blocks(40);
    LogCapture logs;

    // "localhost" makes the certificate check go by host name; the hotword test at the end reaches
    // the same peer by IP address.
    auto result = run_blocking(client::recognize(direct(*secure_, "localhost"), recording(blocks), kFast));
    ASSERT_TRUE(result) << chain(result.error());
    EXPECT_EQ(result->text, transcript);
    ASSERT_EQ(result->utterances.size(), 1u);
    EXPECT_TRUE(result->utterances[0].definite);
    // The audio is 16 kHz, 16-bit mono, which is 32 bytes per millisecond: 40 × 3200 / 32 = 4000
    // ms.
    EXPECT_EQ(result->utterances[0].end_time, 40u * 3200 / 32);

    const auto session = secure_->log()["asr"].at(0);
    EXPECT_EQ(session["path"], kDirectPath);
    EXPECT_EQ(session["audio_packets"], 40);
    EXPECT_EQ(session["pcm_bytes"], 40 * 3200);
    std::uint32_t crc = 0;
    // The checksum is carried from block to block in sending order, so a lost, repeated or swapped
    // block gives another value even where the byte count agrees.
    for (const auto& b : blocks) crc = dictova::peer::testing::pcm_crc32(b, crc);
    EXPECT_EQ(session["pcm_crc32"], crc);
    EXPECT_EQ(session["last_packet"], true);
    EXPECT_TRUE(session["problems"].empty()) << session["problems"];
    EXPECT_EQ(session["request"], asr::build_config_json());
    const auto& frames = session["frames"];
    // One opening request, 40 audio packets and one empty closing packet make 42 frames, with the
    // closing one at index 41.
    ASSERT_EQ(frames.size(), 42u);
    EXPECT_EQ(frames[0]["type"], 1);
    EXPECT_EQ(frames[0]["sequence"], 1);
    // Audio starts right behind the request. Flags are 0 on an ordinary packet and 2 on the one
    // that ends the audio.
    EXPECT_EQ(frames[1]["type"], 2);
    EXPECT_EQ(frames[1]["flags"], 0);
    EXPECT_EQ(frames[41]["flags"], 2);
    EXPECT_EQ(frames[41]["payload_size"], 0);

    const auto& headers = session["headers"];
    using dictova::peer::testing::logged_header;
    EXPECT_EQ(logged_header(headers, "X-Api-App-Key"), "test-app-key");
    EXPECT_EQ(logged_header(headers, "X-Api-Access-Key"), "test-access-key");
    EXPECT_EQ(logged_header(headers, "X-Api-Resource-Id"), "volc.seedasr.sauc.duration");
    // The two modes must not mix: a direct session carries no bearer header.
    EXPECT_FALSE(logged_header(headers, "Authorization"));
    const auto id = logged_header(headers, "X-Api-Request-Id");
    ASSERT_TRUE(id);
    // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;

    const auto lines = logs.lines();
    // The whole line is compared, so the prefix and the spacing of the log message are fixed here
    // as well.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[asr] logid: 20240726155307ABCDEF"), lines.end());
}

// The counterpart of direct mode: the request id is still sent, but the three key headers must be
// absent, not merely empty.
TEST_F(AsrClientTest, HostedModeSendsOnlyTheBearerToken) {
    plain_->set_script({{"asr", {{"transcript", "你好"}}}});
    auto result = run_blocking(client::recognize(hosted(*plain_), recording(make_blocks(3)), kFast));
    ASSERT_TRUE(result) << chain(result.error());
    EXPECT_EQ(result->text, "你好");

    const auto session = plain_->log()["asr"].at(0);
    using dictova::peer::testing::logged_header;
    EXPECT_EQ(session["path"], kHostedPath);
    EXPECT_EQ(logged_header(session["headers"], "Authorization"), "Bearer test-token");
    EXPECT_TRUE(logged_header(session["headers"], "X-Api-Request-Id"));
    for (const char* h : {"X-Api-App-Key", "X-Api-Access-Key", "X-Api-Resource-Id"})
        EXPECT_FALSE(logged_header(session["headers"], h)) << h;
}

// Unusual but acceptable behaviour of the service, each of which must still end in a result with
// exactly the expected text.
TEST_F(AsrClientTest, ServerBehavioursThatStillEndInAResult) {
    struct Case {
        const char* name;
        json asr;
        std::size_t blocks;
        std::string expect;
    };
    // The peer reveals one character per packet here: two packets of "你好呀" give "你好", and since
    // the final's null text cannot be decoded, that stays the result. In the dropped-result case
    // the transcript is empty, so text kept from the first response would show at once. In the
    // last case the final comes after 900 ms, past the 300 ms frame limit, but a frame each 150 ms
    // restarts that wait and the total stays under 1500 ms.
    const Case cases[] = {
        {"acknowledgement first, acks per packet, pings",
         {{"first", {{"send", "ack"}}}, {"ack_packets", true}, {"ping_packets", true}},
         4,
         "今天天气"},
        {"uncompressed payloads", {{"gzip", false}}, 4, "今天天气"},
        {"first response's result is dropped",
         {{"transcript", ""},
          {"first", {{"send", "response"}, {"payload", {{"result", {{"text", "不该保留"}}}}}}},
          {"final", {{"send", "final"}, {"payload", {{"audio_info", {{"duration", 1}}}}}}}},
         3,
         ""},
        {"undecodable final keeps the last good result",
         {{"transcript", "你好呀"}, {"final", {{"send", "final"}, {"payload", {{"result", {{"text", nullptr}}}}}}}},
         2,
         "你好"},
        {"final without result member",
         {{"transcript", "你好呀"}, {"final", {{"send", "final"}, {"payload", {{"audio_info", {{"duration", 1}}}}}}}},
         3,
         "你好呀"},
        {"final sequence positive", {{"transcript", "好"}, {"final", {{"send", "final"}, {"sequence", 7}}}}, 1, "好"},
        {"frames at intervals shorter than the deadline keep the wait alive",
         {{"transcript", "好"}, {"final", {{"send", "final"}, {"delay_ms", 900}, {"keepalive_ms", 150}}}},
         1,
         "好"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json asr = c.asr;
        // Four characters for the cases with four blocks, so the text is complete when the audio
        // ends.
        if (!asr.contains("transcript")) asr["transcript"] = "今天天气";
        plain_->set_script({{"asr", asr}});
        auto result = run_blocking(client::recognize(direct(*plain_), recording(make_blocks(c.blocks)), kFast));
        ASSERT_TRUE(result) << chain(result.error());
        EXPECT_EQ(result->text, c.expect);
    }
}

// Pins the wording and the kind of each failure, from the upgrade through the stream to the wait
// for the final response.
TEST_F(AsrClientTest, EveryFailureHasItsText) {
    struct Case {
        const char* name;
        json asr;
        std::string expect;     // prefix of "{:#}"
        // Left empty, it matches any text, because find("") returns 0.
        std::string also{};  // further substring
        // nullopt is an expectation too: the error must then carry no kind at all.
        std::optional<ErrorKind> kind = std::nullopt;
    };
    // Two limits are told apart by their texts. With a stall no frame comes, so the 300 ms frame
    // limit ends the wait; with an acknowledgement each 100 ms that limit never fires, and the
    // total of 1.5 s does. For the unknown type, the upper four bits of the second byte, 0x30, are
    // the 0011 that the message quotes. A 402 inside an error text counts as exhausted credits
    // although the code itself is 45000001.
    const Case cases[] = {
        {"refused at the upgrade",
         {{"app_key", "other"}},
         "ASR WebSocket 建连失败: HTTP 403 Forbidden: ",
         "invalid auth",
         ErrorKind::Refused},
        {"unauthorised at the upgrade",
         {{"refuse", {{"status", 401}}}},
         "ASR WebSocket 建连失败: HTTP 401 Unauthorized: ",
         "scripted refusal",
         ErrorKind::Refused},
        {"payment required at the upgrade",
         {{"refuse", {{"status", 402}, {"body", {{"error", "no credits"}}}}}},
         "ASR WebSocket 建连失败: HTTP 402 Payment Required: ",
         "no credits",
         ErrorKind::CreditsExhausted},
        {"other refusal at the upgrade",
         {{"refuse", {{"status", 500}}}},
         "ASR WebSocket 建连失败: HTTP 500 Internal Server Error: "},
        {"an error text with 402 means no credits, in either mode",
         {{"events",
           {{{"after_packets", 1}, {"send", "error"}, {"code", 45000001}, {"message", "402 Payment Required"}}}}},
         "ASR 服务端错误: code=45000001 body=402 Payment Required",
         "",
         ErrorKind::CreditsExhausted},
        {"closed before the first frame", {{"first", {{"send", "close"}}}}, "等首个响应时连接被关闭"},
        {"first frame is an error",
         {{"first", {{"send", "error"}, {"code", 45000001}, {"message", "bad params"}}}},
         "ASR 握手被拒: code=45000001 body=bad params"},
        {"later error frame",
         {{"events",
           {{{"after_packets", 2}, {"send", "error"}, {"code", 55000031}, {"message", {{"error", "busy"}}}}}}},
         "ASR 服务端错误: code=55000031 body={\"error\":\"busy\"}"},
        {"text message",
         {{"events", {{{"after_packets", 1}, {"send", "text"}, {"text", "hi"}}}}},
         "意外的 WS 消息类型: Text(\"hi\")"},
        {"short binary frame", {{"events", {{{"after_packets", 1}, {"send", "raw"}, {"hex", "1190"}}}}}, "帧太短"},
        {"unknown message type",
         {{"events", {{{"after_packets", 1}, {"send", "raw"}, {"hex", "11300000"}}}}},
         "未知消息类型: 0b0011"},
        {"corrupt gzip",
         {{"events", {{{"after_packets", 1}, {"send", "raw"}, {"hex", "1191110000000002000000030102ff"}}}}},
         "gzip 解压失败"},
        {"close mid-stream", {{"events", {{{"after_packets", 2}, {"send", "close"}}}}}, "ASR 连接在终稿前被关闭"},
        {"close after the last packet",
         {{"events", {{{"at_last", true}, {"send", "close"}}}}},
         "ASR 连接在终稿前被关闭"},
        {"reset mid-stream", {{"events", {{{"after_packets", 2}, {"send", "reset"}}}}}, "WebSocket "},
        {"stall before the final response",
         {{"final", {{"send", "stall"}}}},
         "等待 ASR 终稿超时(300ms)",
         "",
         ErrorKind::TimedOut},
        {"acks forever, never the final",
         {{"final", {{"send", "final"}, {"delay_ms", 60'000}, {"keepalive_ms", 100}}}},
         "等待 ASR 终稿超时(音频结束后共 1.5s)",
         "",
         ErrorKind::TimedOut},
        {"a megabyte error frame is cut",
         {{"events", {{{"after_packets", 1}, {"send", "error"}, {"message", std::string(1 << 20, 'x')}}}}},
         "ASR 服务端错误: code=45000001 body=xxxx",
         "x…"},
        {"a megabyte refusal is cut",
         {{"refuse", {{"status", 500}, {"body", std::string(1 << 20, 'y')}}}},
         "ASR WebSocket 建连失败: HTTP 500 Internal Server Error: \"yyyy",
         "y…"},
        {"acks stop before the final",
         {{"final", {{"send", "stall"}}}, {"events", {{{"at_last", true}, {"send", "ack"}}}}},
         "等待 ASR 终稿超时(300ms)",
         "",
         ErrorKind::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plain_->set_script({{"asr", c.asr}});
        auto result = run_blocking(client::recognize(direct(*plain_), recording(make_blocks(4)), kFast));
        ASSERT_FALSE(result);
        const auto text = chain(result.error());
        // rfind with position 0 tests only the start of the string, which makes it a prefix check.
        EXPECT_EQ(text.rfind(c.expect, 0), 0u) << text;
        EXPECT_NE(text.find(c.also), std::string::npos) << text;
        // Matters for the two cases that send 1 << 20 characters, a full megabyte; the limit
        // counts bytes, not characters.
        EXPECT_LT(text.size(), 1000u) << "what the service sent is cut where the error is made";
        EXPECT_EQ(result.error().kind(), c.kind);
    }
}

// An unknown token is refused at the HTTP upgrade, while an account without credits passes the
// upgrade and is turned away in the first frame. The two give different texts and different kinds.
TEST_F(AsrClientTest, HostedRefusalsAndExhaustedCredits) {
    auto bad = run_blocking(client::recognize(hosted(*plain_, "unknown"), recording(make_blocks(1)), kFast));
    ASSERT_FALSE(bad);
    EXPECT_EQ(chain(bad.error()).rfind("ASR WebSocket 建连失败: HTTP 401 Unauthorized: ", 0), 0u) << chain(bad.error());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Refused);

    // Registers a known token named "empty" with zero credits, so the refusal is about credits and
    // not about the token.
    plain_->set_script({{"accounts", {{"tokens", {{"empty", {{"code_masked", "EM**"}, {"credits", 0}}}}}}}});
    auto broke = run_blocking(client::recognize(hosted(*plain_, "empty"), recording(make_blocks(1)), kFast));
    ASSERT_FALSE(broke);
    EXPECT_EQ(chain(broke.error()).rfind("ASR 握手被拒: code=402 body=", 0), 0u) << chain(broke.error());
    EXPECT_NE(chain(broke.error()).find("402"), std::string::npos);
    EXPECT_EQ(broke.error().kind(), ErrorKind::CreditsExhausted);
}

TEST_F(AsrClientTest, HostedErrorFramesMeaningNoCreditsAreMarked) {
    // Adds the fields that the cases share, so each row states only its code and message. The
    // error comes after one packet, once the session is already running.
    auto error_after_a_packet = [](json error) {
        error["after_packets"] = 1;
        error["send"] = "error";
        return json{{"asr", {{"events", json::array({error})}}}};
    };
    struct Case {
        const char* name;
        json script;
        std::string expect;  // prefix of "{:#}"
        std::optional<ErrorKind> kind;
    };
    // Credits count as exhausted by code 402, by a 402 within the message, or by HTTP status 402.
    // The "busy" row guards the other side: an ordinary error must not be marked.
    const Case cases[] = {
        {"the credit code", error_after_a_packet({{"code", 402}, {"message", "payment required"}}),
         "ASR 服务端错误: code=402 body=payment required", ErrorKind::CreditsExhausted},
        {"402 in the text", error_after_a_packet({{"code", 55000000}, {"message", {{"error", "402: 额度已用完"}}}}),
         "ASR 服务端错误: code=55000000 body={\"error\":\"402: 额度已用完\"}", ErrorKind::CreditsExhausted},
        {"any other error", error_after_a_packet({{"code", 55000031}, {"message", "busy"}}),
         "ASR 服务端错误: code=55000031 body=busy", std::nullopt},
        {"refused with 402 at the upgrade",
         {{"asr", {{"refuse", {{"status", 402}}}}}},
         "ASR WebSocket 建连失败: HTTP 402 Payment Required: ",
         ErrorKind::CreditsExhausted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plain_->set_script(c.script);
        auto result = run_blocking(client::recognize(hosted(*plain_), recording(make_blocks(4)), kFast));
        ASSERT_FALSE(result);
        EXPECT_EQ(chain(result.error()).rfind(c.expect, 0), 0u) << chain(result.error());
        EXPECT_EQ(result.error().kind(), c.kind);
    }
}

TEST_F(AsrClientTest, ConnectionFailuresCarryTheirCause) {
    // A port held bound but never listened on refuses connections, and no other test can take it
    // meanwhile (a closed peer's port could be reused by a peer of a test running in parallel).
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io);
    held.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which local_endpoint() then reports for the URL.
    held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string gone_url = fmt::format("ws://127.0.0.1:{}{}", held.local_endpoint().port(), kDirectPath);
    // This peer's certificate is made out for another name, so the connection to localhost
    // succeeds and the host-name check fails.
    PeerOptions mismatched;
    mismatched.tls = true;
    mismatched.cert = test_ca().elsewhere_cert;
    mismatched.key = test_ca().elsewhere_key;
    PeerProcess wrong_name(mismatched);

    auto cfg = direct(*plain_);
    // The 404 row has no kind: the service did answer, so it is no connection failure, and the
    // status is none of those with a meaning of their own.
    const std::tuple<std::string, std::string, std::optional<ErrorKind>> cases[] = {
        {gone_url, "ASR WebSocket 建连失败: 连接失败", ErrorKind::ConnectionFailed},
        {wrong_name.url("wss", "localhost", kDirectPath), "ASR WebSocket 建连失败: TLS 握手失败",
         ErrorKind::ConnectionFailed},
        {plain_->url("ws", "127.0.0.1", "/not-a-socket"), "ASR WebSocket 建连失败: HTTP 404 Not Found", std::nullopt},
    };
    for (const auto& [url, expect, kind] : cases) {
        SCOPED_TRACE(url);
        cfg.endpoint = url;
        auto result = run_blocking(client::recognize(cfg, recording(make_blocks(1)), kFast));
        ASSERT_FALSE(result);
        EXPECT_EQ(chain(result.error()).rfind(expect, 0), 0u) << chain(result.error());
        EXPECT_EQ(result.error().kind(), kind);
    }
}

// Services that take the connection and then say nothing: each start gives up after the limit,
// as a failure with its own text, and lets the connection go.
TEST_F(AsrClientTest, SilentStartFailsAfterTheConnectLimit) {
    // Its backlog completes the TCP connection, but nobody ever accepts it: the TLS handshake waits.
    boost::asio::io_context io;
    // Constructed with an endpoint, the acceptor opens, binds and also listens, unlike the one
    // above that is only bound. Clients can therefore connect, and then wait.
    boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto mute_url = fmt::format("wss://127.0.0.1:{}{}", mute.local_endpoint().port(), kDirectPath);

    struct Case {
        const char* name;
        PeerProcess* peer;  // null: the mute listener
        json asr;
    };
    // One row for each stage at which the start can hang: the TLS handshake, the upgrade in the
    // clear and over TLS, and the first answer to the opening request.
    const Case cases[] = {
        {"upgrade never answered", plain_, {{"silent", true}}},
        {"upgrade never answered, over TLS", secure_, {{"silent", true}}},
        {"opening request never answered", plain_, {{"first", {{"send", "stall"}}}}},
        {"TLS handshake never answered", nullptr, json::object()},
    };
    // The 500 ms appear as 0.5 秒 in the expected text below.
    const client::RecognizeOptions options{.final_frame_timeout = 300ms, .connect_timeout = 500ms, .on_text = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a peer the plain one only lends its configuration; its endpoint is replaced
        // below.
        auto cfg = c.peer ? direct(*c.peer) : direct(*plain_);
        if (c.peer) {
            c.peer->set_script({{"asr", c.asr}});
            // Two rows use the plain peer, so its log is cleared for each row to keep the new
            // session at entry 0.
            c.peer->reset();
        } else {
            cfg.endpoint = mute_url;
        }
        const auto begun = std::chrono::steady_clock::now();
        // The outer deadline is a guard for the test itself. An empty outer result means the
        // client was still waiting after 5 s; otherwise the inner one holds the client's own
        // answer.
        auto result =
            run_blocking(voxlet_core::with_deadline(5s, client::recognize(cfg, recording(make_blocks(4)), options)));
        if (!result) {
            ADD_FAILURE() << "still waiting for the service 5 s later";
            continue;
        }
        // Giving up before the limit would be wrong as well, so the elapsed time is checked from
        // below.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, options.connect_timeout);
        ASSERT_FALSE(*result);
        EXPECT_EQ(chain(result->error()), "连接语音识别服务超时(0.5 秒内未完成握手)");
        if (!c.peer) continue;
        // The peer sees the client leave.
        json session;
        // The peer notes the end of a session in its own time, so its log is polled, for at least
        // 200 × 10 ms = 2 s before giving up.
        for (int i = 0; i < 200; ++i) {
            session = c.peer->log()["asr"].at(0);
            if (session.contains("end")) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(session.contains("end")) << session;
        // With a silent peer the upgrade was never answered, so no status may be logged and the
        // end reads as a client that left.
        if (c.asr.contains("silent")) {
            EXPECT_FALSE(session.contains("status")) << session;
            EXPECT_EQ(session.value("end", ""), "client left unanswered");
        }
    }
}

// The limit covers the start only: a slow first answer within it, then a stream that lasts far
// longer, still ends in the result.
TEST_F(AsrClientTest, ConnectLimitEndsOnceTheServiceAcceptedTheRequest) {
    // The first answer after 150 ms lies within the 600 ms limit, while the final after 1200 ms
    // lies well past it. Frames each 150 ms keep the 300 ms frame limit from firing in between.
    plain_->set_script({{"asr",
                         {{"transcript", "好"},
                          {"first", {{"send", "response"}, {"delay_ms", 150}}},
                          {"final", {{"send", "final"}, {"delay_ms", 1200}, {"keepalive_ms", 150}}}}}});
    const client::RecognizeOptions options{.final_frame_timeout = 300ms, .connect_timeout = 600ms, .on_text = {}};
    auto result = run_blocking(client::recognize(direct(*plain_), recording(make_blocks(1)), options));
    ASSERT_TRUE(result) << chain(result.error());
    EXPECT_EQ(result->text, "好");
}

TEST_F(AsrClientTest, IdleSessionEndsWithTheServiceErrorFrame) {
    // The service gives up after 200 ms without audio. Its error frame must reach the caller while
    // the recording is still open.
    plain_->set_script({{"asr", {{"idle_timeout_ms", 200}}}});
    auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(16);
    ASSERT_EQ(tx.try_send(make_blocks(1)[0]), voxlet_core::TrySend::Ok);
    // The recording goes on (tx alive) but no more audio comes.
    auto result = run_blocking(client::recognize(direct(*plain_), std::move(rx), kFast));
    ASSERT_FALSE(result);
    EXPECT_EQ(
        chain(result.error()).rfind("ASR 服务端错误: code=45000081 body={\"error\":\"[Timeout waiting next packet]", 0),
        0u)
        << chain(result.error());
}

// The service may finish before the recording does. The client must then return without waiting
// for the sender, which is still alive here.
TEST_F(AsrClientTest, FinalResponseDuringRecordingEndsAtOnceAndDropsTheChannel) {
    plain_->set_script(
        {{"asr", {{"transcript", "你好世界"}, {"events", {{{"after_packets", 2}, {"send", "final"}}}}}}});
    auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(16);
    for (const auto& b : make_blocks(2)) ASSERT_EQ(tx.try_send(b), voxlet_core::TrySend::Ok);
    auto result = run_blocking(client::recognize(direct(*plain_), std::move(rx), kFast));
    ASSERT_TRUE(result) << chain(result.error());
    // The final carries all four characters although only two packets were sent, so the text comes
    // from the final response and not from the running one.
    EXPECT_EQ(result->text, "你好世界");
    // Closed proves that the receiver is gone, which is how the recording side learns that no more
    // audio is wanted.
    EXPECT_EQ(tx.try_send(make_blocks(1)[0]), voxlet_core::TrySend::Closed);
}

TEST_F(AsrClientTest, EmptyBlockIsAnOrdinaryAudioPacket) {
    auto blocks = make_blocks(1);
    // Adds a block of zero bytes behind the full one.
    blocks.emplace_back();
    auto result = run_blocking(client::recognize(direct(*plain_), recording(blocks), kFast));
    ASSERT_TRUE(result) << chain(result.error());
    const auto frames = plain_->log()["asr"].at(0)["frames"];
    // The request, the full block, the empty block and the closing packet. The last two both have
    // an empty payload, so only the flags, 0 against 2, keep an empty block from ending the audio.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2]["type"], 2);
    EXPECT_EQ(frames[2]["flags"], 0);
    EXPECT_EQ(frames[2]["payload_size"], 0);
    EXPECT_EQ(frames[3]["flags"], 2);
}

TEST_F(AsrClientTest, LogIdWithNonAsciiBytesIsLoggedEmpty) {
    // Header values outside ASCII cannot be shown as text; the client is expected to log an empty
    // id and carry on with the recognition.
    plain_->set_script({{"asr", {{"logid", "日志"}}}});
    LogCapture logs;
    auto result = run_blocking(client::recognize(direct(*plain_), recording(make_blocks(1)), kFast));
    ASSERT_TRUE(result) << chain(result.error());
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[asr] logid: "), lines.end());
}

// Cancels a recognition in mid-stream and checks both ends: the audio channel closes and the peer
// sees the session end.
TEST_F(AsrClientTest, AbortDropsTheConnectionAtOnce) {
    boost::asio::io_context io;
    auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(16);
    ASSERT_EQ(tx.try_send(make_blocks(1)[0]), voxlet_core::TrySend::Ok);
    bool finished = false;
    // The coroutine takes everything as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda object, which is gone before the coroutine first resumes.
    auto task = voxlet_core::spawn(io.get_executor(),
                                   [](asr::AsrConfig cfg, voxlet_core::Receiver<client::AudioBlock> audio,
                                      bool* done) -> boost::asio::awaitable<void> {
                                       (void)co_await client::recognize(std::move(cfg), std::move(audio), kFast);
                                       *done = true;
                                   }(direct(*plain_), std::move(rx), &finished));
    // The loop runs on its own thread because this one has to poll the peer and then call abort.
    std::thread runner([&io] { io.run(); });
    // Wait until the peer holds the session and its first packet.
    for (int i = 0; i < 200 && plain_->log()["asr"].empty(); ++i) std::this_thread::sleep_for(10ms);
    // Runs after the loop above has seen a session, since at(0) throws on an empty list.
    for (int i = 0; i < 200 && plain_->log()["asr"].at(0)["audio_packets"] != 1; ++i) std::this_thread::sleep_for(10ms);
    task.abort();
    runner.join();  // the loop runs dry only once the connection is gone
    // The flag is set only behind the co_await, so false means the coroutine was cancelled rather
    // than completed. Reading it after join() avoids a race with the loop's thread.
    EXPECT_FALSE(finished);
    EXPECT_EQ(tx.try_send(make_blocks(1)[0]), voxlet_core::TrySend::Closed);
    json session;
    for (int i = 0; i < 200; ++i) {
        session = plain_->log()["asr"].at(0);
        if (session.contains("end")) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(session.contains("end")) << session;
    // An aborted session must not send the closing packet, or the service would take the audio as
    // complete.
    EXPECT_EQ(session["last_packet"], false);
}

// Checks the request alone, without any connection, so it needs neither the fixture nor a peer.
TEST(AsrWsRequest, HeadersPerModeAndRejectedValues) {
    asr::AsrConfig cfg{"app", "access", "res", "wss://speech.example/api/v3/sauc/bigmodel_async?x=1", std::nullopt};
    auto a = client::build_ws_request(cfg);
    auto b = client::build_ws_request(cfg);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->secure);
    EXPECT_EQ(a->host, "speech.example");
    // The URL names no port, so the default for wss applies.
    EXPECT_EQ(a->port, 443);
    // The query belongs to the request target and must survive the parsing.
    EXPECT_EQ(a->target, "/api/v3/sauc/bigmodel_async?x=1");
    // Three keys and the request id, in a fixed order.
    ASSERT_EQ(a->headers.size(), 4u);
    EXPECT_EQ(a->headers[0], (std::pair<std::string, std::string>{"X-Api-App-Key", "app"}));
    EXPECT_EQ(a->headers[3].first, "X-Api-Request-Id");
    // Two requests from the same configuration must still differ in their id.
    EXPECT_NE(a->headers[3].second, b->headers[3].second);

    // The keys are still filled in, so this also shows that a token takes precedence: only the
    // bearer header and the request id remain.
    cfg.token = "tok";
    auto h = client::build_ws_request(cfg);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->headers.size(), 2u);
    EXPECT_EQ(h->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));

    struct Bad {
        asr::AsrConfig cfg;
        const char* expect;
    };
    // A well-formed https URL is refused as well, since only ws and wss are accepted. The other
    // rows put a control character (a line feed, 0x01 or 0x7F) into a header value, and the error
    // must name the header concerned.
    const Bad bad[] = {
        {{"a", "b", "c", "not a url", std::nullopt}, "无效的 URL"},
        {{"a", "b", "c", "https://host/x", std::nullopt}, "无效的 URL"},
        {{"a", "b", "c", "ws://host/x", std::string("to\nken")}, "无效的请求头值: Authorization"},
        {{"a\x01", "b", "c", "ws://host/x", std::nullopt}, "无效的请求头值: X-Api-App-Key"},
        {{"a", "b\x7f", "c", "ws://host/x", std::nullopt}, "无效的请求头值: X-Api-Access-Key"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.expect);
        auto r = client::build_ws_request(c.cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(chain(r.error()).rfind(c.expect, 0), 0u) << chain(r.error());
    }
}

}  // namespace

// The opening request as the service receives it: without hotwords exactly the fixed document,
// with them the same document plus the service's context string, in both modes.
TEST_F(AsrClientTest, OpeningRequestCarriesHotwordsOnlyWhenThereAreAny) {
    // Compact JSON with its keys in alphabetical order, the way the json type writes them. The
    // comparison is by text, so a change of order or spacing fails too.
    const std::string plain =
        R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
        R"("request":{"enable_itn":true,"enable_nonstream":true,"enable_punc":true,"model_name":"bigmodel"},)"
        R"("user":{"uid":"voxlet-doubao"}})";
    const std::vector<std::string> words = {"张三", "Dictova"};
    secure_->set_script({{"asr", {{"transcript", "张三"}}}});
    const struct {
        const char* name;
        asr::AsrConfig config;
    } rows[] = {
        {"direct, no hotwords", direct(*secure_)},
        {"direct, hotwords", [&] { auto c = direct(*secure_); c.hotwords = words; return c; }()},
        {"hosted, hotwords", [&] { auto c = hosted(*secure_); c.hotwords = words; return c; }()},
    };
    // The log is not cleared between rows, so row i is session i.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto result = run_blocking(client::recognize(rows[i].config, recording(make_blocks(3)), kFast));
        ASSERT_TRUE(result) << chain(result.error());
        const auto session = secure_->log()["asr"].at(i);
        if (rows[i].config.hotwords.empty()) {
            EXPECT_EQ(session["request_text"], plain);
        } else {
            auto expected = json::parse(plain);
            // The context is a string that itself holds JSON, not a nested object, so dump()
            // escapes its quotes. The hotwords keep the order in which they were configured.
            expected["request"]["corpus"]["context"] = R"({"hotwords":[{"word":"张三"},{"word":"Dictova"}]})";
            EXPECT_EQ(session["request_text"], expected.dump());
        }
    }
}
