// Polishing: the request as the service must see it, the answer's extraction and clean-up, and
// every failure, against dictova-peer over real HTTP and TLS.
#include "voxlet_core/polish.hpp"
#include "voxlet_core/task.hpp"
#include "voxlet_core/text.hpp"

#include "testing/peer_process.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace polish = voxlet_core::polish;
using dictova::peer::testing::logged_header;
using dictova::peer::testing::PeerOptions;
using dictova::peer::testing::PeerProcess;
using dictova::peer::testing::test_ca;
using nlohmann::json;
using voxlet_core::run_blocking;
using namespace std::chrono_literals;

// Joins all messages from the outermost to the innermost, so a test can check the context and its
// cause in one string.
std::string chain(const voxlet_core::Error& e) { return fmt::format("{:#}", e); }

// Continues one byte after each match, so overlapping matches would count too. Starting in the
// middle of a character does no harm, because a valid UTF-8 needle cannot match there.
std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Pins the instruction by its length in characters and bytes, its beginning and end, and some
// punctuation. An intended change of the wording has to update these numbers as well.
TEST(PolishRequest, InstructionText) {
    const auto& t = polish::kInstruction;
    EXPECT_EQ(voxlet_core::text::scalar_count(t), 878u);
    EXPECT_EQ(t.size(), 1956u);
    EXPECT_TRUE(voxlet_core::text::is_valid_utf8(t));
    EXPECT_TRUE(
        t.starts_with("你是语音听写整理助手。用户口述的话已被语音识别转成文字,请整理成干净的书面文本,规则:1. "));
    EXPECT_TRUE(t.ends_with(";7. 直接输出整理后的文本,不要任何解释、前言或标签。"));
    EXPECT_EQ(count(t, "\u2014"), 2u);  // em dash
    EXPECT_EQ(count(t, "\u2026"), 1u);  // ellipsis
    EXPECT_EQ(count(t, "\u2192"), 5u);  // arrow
    // Each opening bracket needs its closing one; the terms to keep are quoted with the same pair.
    EXPECT_EQ(count(t, "「"), count(t, "」"));
    EXPECT_EQ(count(t, "\n"), 0u);
}

TEST(PolishRequest, BodyIsCompactSortedAndStable) {
    const std::string raw = "嗯 那个 \"引号\" a\\b\n\x01";
    const auto body = polish::build_request_body("m-1", raw);
    // Members are in alphabetical order at each level, with no spaces between them, so content
    // comes before role and input before model.
    const std::string expected =
        std::string(R"({"input":[{"content":[{"text":")") + std::string(polish::kInstruction) +
        R"(","type":"input_text"}],"role":"system"},{"content":[{"text":"嗯 那个 \"引号\" a\\b\n\u0001","type":"input_text"}],"role":"user"}],"model":"m-1","temperature":0.2,"thinking":{"type":"disabled"}})";
    EXPECT_EQ(body, expected);
    // The same arguments must give the same bytes; the tests against the peer rely on it when they
    // rebuild the body to compare.
    EXPECT_EQ(polish::build_request_body("m-1", raw), body);
}

TEST(PolishRequest, TermsToKeepFollowTheInstructionOnlyWhenThereAreAny) {
    EXPECT_EQ(polish::instruction({}), polish::kInstruction);
    // The last term contains the separator used between terms, so only the brackets around each
    // one keep it recognisable as a single term.
    const std::vector<std::string> terms = {"张三", "Dictova", "A、B"};
    const auto with_terms = polish::instruction(terms);
    EXPECT_TRUE(with_terms.starts_with(polish::kInstruction));
    EXPECT_TRUE(with_terms.ends_with("「张三」、「Dictova」、「A、B」。")) << with_terms;
    const auto body = json::parse(polish::build_request_body("m-1", "你好", terms));
    // The terms belong to the system message; the user message below carries the dictated text
    // alone.
    EXPECT_EQ(body["input"][0]["content"][0]["text"], with_terms);
    EXPECT_EQ(body["input"][1]["content"][0]["text"], "你好");
}

TEST(PolishConfigText, KeyIsMasked) {
    // Without the last flag, a key of more than four characters shows its first four. With the
    // flag set, even the long token is hidden completely, so the length no longer matters.
    const std::pair<polish::PolishConfig, std::string> cases[] = {
        {{"sk-123456", "doubao", "https://ark/api/v3/responses", 8s},
         R"(PolishConfig { api_key: "sk-1…", model: "doubao", endpoint: "https://ark/api/v3/responses", timeout: 8s })"},
        {{"abcd", "m", "e", 15s}, R"(PolishConfig { api_key: "<redacted>", model: "m", endpoint: "e", timeout: 15s })"},
        // An account token is a bearer credential: not even its first characters are shown.
        {{"tok-0123456789", "m", "https://relay/v1/polish", 15s, true},
         R"(PolishConfig { api_key: "<redacted>", model: "m", endpoint: "https://relay/v1/polish", timeout: 15s })"},
        {{"tok", "m", "e", 15s, true},
         R"(PolishConfig { api_key: "<redacted>", model: "m", endpoint: "e", timeout: 15s })"},
    };
    for (const auto& [cfg, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fmt::format("{:?}", cfg), text);
        EXPECT_EQ(fmt::format("{}", cfg), text);
        // Stream output is a separate path from fmt and has to mask the key in the same way.
        std::ostringstream streamed;
        streamed << cfg;
        EXPECT_EQ(streamed.str(), text);
        // Only keys of more than four characters are searched for. For shorter ones the word
        // "never" stands in, which none of the expected texts contains.
        EXPECT_EQ(fmt::format("{}", cfg).find(cfg.api_key.size() > 4 ? cfg.api_key : "never"), std::string::npos);
    }
}

TEST(PolishAnswer, ExtractOutputText) {
    // These two helpers build the nesting of an answer: output holds items, a message item holds
    // content parts, and a part of type output_text holds the text.
    auto msg = [](json content) { return json{{"type", "message"}, {"role", "assistant"}, {"content", content}}; };
    auto part = [](json text) { return json{{"type", "output_text"}, {"text", text}}; };
    const json reasoning = {{"type", "reasoning"},
                            {"summary", json::array({{{"type", "summary_text"}, {"text", "想"}}})}};
    // Items that are not messages are skipped, and the first message decides: if it has no usable
    // text, a later one is not tried. Within it the first output_text part decides in the same
    // way, so the number 42 ends the search even though a string follows. The text is returned
    // with its spaces.
    const std::pair<json, std::optional<std::string>> cases[] = {
        {{{"output", {reasoning, msg({part(" 你好 ")})}}}, " 你好 "},
        {{{"output", {msg({part("一")}), msg({part("二")})}}}, "一"},
        {{{"output", {msg({{{"type", "refusal"}, {"text", "x"}}}), msg({part("二")})}}}, std::nullopt},
        {{{"output", {msg({part(42), part("后")})}}}, std::nullopt},
        {{{"output", {msg({{{"type", "other"}}, part("二号")})}}}, "二号"},
        {{{"output", {msg(json::array())}}}, std::nullopt},
        {{{"output", {msg("text")}}}, std::nullopt},
        {{{"output", json::array()}}, std::nullopt},
        {{{"output", "x"}}, std::nullopt},
        {{{"status", "failed"}}, std::nullopt},
        {json::array(), std::nullopt},
        {{{"output", {reasoning}}}, std::nullopt},
    };
    for (const auto& [doc, expected] : cases) {
        SCOPED_TRACE(doc.dump());
        EXPECT_EQ(polish::extract_output_text(doc), expected);
    }
}

TEST(PolishAnswer, StripReasoningTags) {
    // Only a block at the very start, after optional white space, is removed, together with the
    // white space behind it; trailing space stays. The closing tag must match the opening one, and
    // the first match ends the block, so a nested one leaves "c</think>d". When nothing is
    // removed, the input comes back unchanged, leading spaces included.
    const std::pair<std::string, std::string> cases[] = {
        {"  <think>想一想</think>\n\n你好。", "你好。"},
        {"<thinking>a</thinking>b ", "b "},
        {"<reasoning>r</reasoning>\u3000结果", "结果"},
        {"<think>没有结尾", "<think>没有结尾"},
        {"你好<think>x</think>", "你好<think>x</think>"},
        {"<think>a<think>b</think>c</think>d", "c</think>d"},
        {"<THINK>x</THINK>y", "<THINK>x</THINK>y"},
        {"<think class=\"x\">a</think>b", "<think class=\"x\">a</think>b"},
        {"<thinking>never closed</think>tail", "<thinking>never closed</think>tail"},
        {"  plain  ", "  plain  "},
        {"", ""},
        {"<think></think>", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(polish::strip_reasoning_tags(in), out);
    }
}

// One TLS peer process serves the whole suite. Tests share it through a static pointer, so
// whatever a test scripts or logs has to be cleared before the next one.
class PolishTest : public ::testing::Test {
protected:
    // Environment variables hold for the whole process, so they are set once here, before the
    // first request: the test CA lets the peer's certificate be verified, and the dead proxy
    // address would make a request fail if it were used.
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", test_ca().ca.c_str(), 1);
        // Proxies that would swallow every request: polishing must never use them.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::setenv(v, "http://127.0.0.1:9", 1);
        PeerOptions tls;
        tls.tls = true;
        peer_ = new PeerProcess(tls);
    }
    static void TearDownTestSuite() { delete peer_; }
    // An empty script brings back the peer's default answers, and the reset empties its log, so
    // that entry 0 is the test's own first request.
    void SetUp() override {
        peer_->set_script(json::object());
        peer_->reset();
    }
    // The two configurations reach the same peer and model but differ in path, key and time limit,
    // so a loop over both shows that polishing treats them alike.
    static polish::PolishConfig direct() {
        return {"test-ark-key", "doubao-seed-2-0-mini-260428", peer_->http_url("/api/v3/responses"), 8s};
    }
    static polish::PolishConfig hosted() {
        return {"test-token", "doubao-seed-2-0-mini-260428", peer_->http_url("/v1/polish"), 15s};
    }
    static PeerProcess* peer_;
};
PeerProcess* PolishTest::peer_ = nullptr;

TEST_F(PolishTest, BothModesSendTheExactRequestAndCleanTheAnswer) {
    // The peer puts the user's text in place of {input}. The spaces and the reasoning block in
    // front must be gone from the result, which also proves that the text made the whole round
    // trip.
    peer_->set_script({{"polish", {{"reply", "  <think>先想想</think>\n\n整理:{input}"}}}});
    const std::string raw = "嗯 明天不对后天交";
    for (const auto& cfg : {direct(), hosted()}) {
        SCOPED_TRACE(cfg.endpoint);
        // Clears the log between the two modes, so the entry read below belongs to the current
        // one.
        peer_->reset();
        auto out = run_blocking(polish::polish(cfg, raw));
        // The message after the macro is evaluated only when the check fails, so error() is not
        // called on a success.
        ASSERT_TRUE(out) << chain(out.error());
        EXPECT_EQ(*out, "整理:" + raw);

        const auto request = peer_->log()["http"].at(0);
        EXPECT_EQ(request["method"], "POST");
        // Compares the received body as a string with a freshly built one, so a difference in
        // order or spacing would show.
        EXPECT_EQ(request["body"], polish::build_request_body(cfg.model, raw));
        EXPECT_EQ(logged_header(request["headers"], "Authorization"), "Bearer " + cfg.api_key);
        EXPECT_EQ(logged_header(request["headers"], "Content-Type"), "application/json");
    }
}

// Both modes take a connection opened ahead: the whole request and its answer, on that connection.
TEST_F(PolishTest, BothModesUseTheConnectionOpenedAhead) {
    // The pool's thread can work on the connection while this thread goes on to start the call.
    boost::asio::thread_pool pool(1);
    peer_->set_script({{"polish", {{"reply", "整理:{input}"}}}});
    for (const auto& cfg : {direct(), hosted()}) {
        SCOPED_TRACE(cfg.endpoint);
        peer_->reset();
        auto ahead = voxlet_core::http::Preconnect::start(pool.get_executor(), cfg.endpoint);
        // The call takes ownership of the connection and runs on the executor it was started on.
        auto out = run_blocking(pool.get_executor(), polish::polish(cfg, "你好", std::move(ahead)));
        ASSERT_TRUE(out) << chain(out.error());
        EXPECT_EQ(*out, "整理:你好");

        const auto log = peer_->log();
        // A second connection would mean that the one opened ahead was left unused; one connection
        // with one request shows that it carried the call.
        ASSERT_EQ(log["connections"].size(), 1u);
        EXPECT_EQ(log["connections"][0]["requests"], 1);
        const auto request = log["http"].at(0);
        EXPECT_EQ(request["connection"], log["connections"][0]["id"]);
        EXPECT_EQ(request["body"], polish::build_request_body(cfg.model, "你好"));
        EXPECT_EQ(logged_header(request["headers"], "Authorization"), "Bearer " + cfg.api_key);
    }
}

TEST_F(PolishTest, EveryFailureHasItsText) {
    struct Case {
        const char* name;
        json script;
        std::string expect;  // prefix of "{:#}", or the whole text when exact
        bool exact = false;
    };
    // A "polish" entry adjusts the peer's usual answer, while a "routes" entry replaces the answer
    // for one path with a given status and body. A body cut off after an error status still
    // reports that status with a placeholder, but after a 200 it becomes a read error. The bytes
    // 61 ff show that invalid UTF-8 is replaced: the letter a stays and the second byte turns into
    // U+FFFD.
    const Case cases[] = {
        {"wrong key",
         {{"polish", {{"keys", {"other"}}}}},
         "Ark HTTP 401 Unauthorized: {\"error\":{\"code\":\"AuthenticationError\""},
        {"rate limited",
         {{"polish", {{"status", 429}}}},
         "Ark HTTP 429 Too Many Requests: {\"error\":{\"code\":\"RateLimitExceeded"},
        {"bad request",
         {{"polish", {{"status", 400}}}},
         "Ark HTTP 400 Bad Request: {\"error\":{\"code\":\"MissingParameter\""},
        {"401 with an empty body",
         {{"routes", {{"/api/v3/responses", {{"status", 401}}}}}},
         "Ark HTTP 401 Unauthorized: ",
         true},
        {"status without a phrase",
         {{"routes", {{"/api/v3/responses", {{"status", 599}, {"body", "x"}}}}}},
         "Ark HTTP 599: x",
         true},
        {"body not UTF-8",
         {{"routes", {{"/api/v3/responses", {{"status", 500}, {"body_hex", "61ff"}}}}}},
         "Ark HTTP 500 Internal Server Error: a\xEF\xBF\xBD",
         true},
        {"body cut off",
         {{"routes", {{"/api/v3/responses", {{"status", 502}, {"body", "partial"}, {"truncate", true}}}}}},
         "Ark HTTP 502 Bad Gateway: <读不到响应体>",
         true},
        {"success body cut off",
         {{"routes", {{"/api/v3/responses", {{"status", 200}, {"body", "{}"}, {"truncate", true}}}}}},
         "读取响应失败"},
        {"not JSON",
         {{"routes", {{"/api/v3/responses", {{"status", 200}, {"body", "<html>"}}}}}},
         "响应体不是有效的 JSON"},
        {"no output text",
         {{"polish", {{"output", {{{"type", "reasoning"}}}}}}},
         "Ark 返回中没有 output_text: \"{\\\"created_at\\\":"},
        {"connection dropped", {{"polish", {{"drop", true}}}}, "读取响应失败"},
        {"a megabyte refusal is cut",
         {{"routes", {{"/api/v3/responses", {{"status", 500}, {"body", std::string(1 << 20, 'z')}}}}}},
         "Ark HTTP 500 Internal Server Error: zzzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->set_script(c.script);
        auto out = run_blocking(polish::polish(direct(), "你好"));
        ASSERT_FALSE(out);
        const auto text = chain(out.error());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check that does not scan the rest.
        if (c.exact) EXPECT_EQ(text, c.expect);
        else EXPECT_EQ(text.rfind(c.expect, 0), 0u) << text;
        // The key is sent with each request, but no failure text may repeat it.
        EXPECT_EQ(text.find("test-ark-key"), std::string::npos) << text;
        // Matters most for the one-megabyte body, which must not end up whole in the message.
        EXPECT_LT(text.size(), 1000u) << "what the service sent is cut where the error is made";
    }
}

// An answer without output text is quoted only by its first 80 characters, cut between
// characters, whatever its size.
TEST_F(PolishTest, AnAnswerWithoutOutputTextIsQuotedOnlyInPart) {
    const std::string ascii_head = R"({"output":[],"padding":")";  // 24 characters
    // Two characters of three bytes each, repeated 50,000 times, so a cut made by bytes would give
    // a different length from a cut made by characters.
    std::string chinese_tail;
    for (int i = 0; i < 50'000; ++i) chinese_tail += "润色";
    // Each quoted part has 80 characters before escaping: 24 of the head and 56 x, or 18 of the
    // shorter head and 62 Chinese characters, hence 62 * 3 bytes. The last body has only 13
    // characters and is quoted whole, without an ellipsis.
    const std::pair<std::string, std::string> cases[] = {
        {ascii_head + std::string(100'000, 'x') + "\"}",
         R"(Ark 返回中没有 output_text: "{\"output\":[],\"padding\":\")" + std::string(56, 'x') + "\"…"},
        {R"({"output":[],"p":")" + chinese_tail + "\"}",
         R"(Ark 返回中没有 output_text: "{\"output\":[],\"p\":\")" + chinese_tail.substr(0, 62 * 3) + "\"…"},
        {R"({"output":[]})", R"(Ark 返回中没有 output_text: "{\"output\":[]}")"},
    };
    for (const auto& [body, expect] : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        peer_->set_script({{"polish", {{"body", body}}}});
        auto out = run_blocking(polish::polish(direct(), "你好"));
        ASSERT_FALSE(out);
        EXPECT_EQ(chain(out.error()), expect);
    }
}

// Nesting is capped while reading, so no later walk of the answer (the error text used to dump it
// whole) can overflow the stack: a 400 KB answer nested 200,000 deep is an error, in both modes.
TEST_F(PolishTest, DeeplyNestedAnswersAreRefusedWhileReading) {
    // The enclosing object is a level of its own, so the document is one level deeper than the
    // argument.
    const auto nested = [](std::size_t depth) {
        return R"({"output":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The outer message comes from polishing, the inner one from the JSON reader, joined by the
    // chain format.
    const std::string refused = "响应体不是有效的 JSON: nesting deeper than 64 levels";
    // With 63 arrays the document is exactly 64 levels deep and is read, so it fails later for
    // want of output text. Its excerpt is 10 characters of head, 63 opening and 7 closing
    // brackets, 80 in all. One more array exceeds the cap.
    const std::pair<std::string, std::string> cases[] = {
        {nested(63),
         R"(Ark 返回中没有 output_text: "{\"output\":)" + std::string(63, '[') + std::string(7, ']') + "\"…"},
        {nested(64), refused},
        {nested(200'000), refused},
    };
    for (const auto& cfg : {direct(), hosted()}) {
        for (const auto& [body, expect] : cases) {
            SCOPED_TRACE(cfg.endpoint + " " + std::to_string(body.size()) + " bytes");
            peer_->set_script({{"polish", {{"body", body}}}});
            auto out = run_blocking(polish::polish(cfg, "你好"));
            ASSERT_FALSE(out);
            EXPECT_EQ(chain(out.error()), expect);
        }
    }
}

TEST_F(PolishTest, ClientFailuresBeforeAnyAnswer) {
    auto cfg = direct();
    std::string gone_url;
    {
        // This peer exists only inside the block. Its address is taken while it runs and used
        // after it has gone, so the port was real but nothing should answer there.
        PeerProcess gone;
        gone_url = gone.url("https", "localhost", "/api/v3/responses");
    }
    // An empty expectation stands for success; otherwise the text is the required start of the
    // error chain.
    const std::pair<std::string, std::string> cases[] = {
        {"not a url", "无效的 URL"},
        {gone_url, "连接失败"},
        {peer_->url("http", "127.0.0.1", "/api/v3/responses"), ""},  // plain HTTP works too
    };
    for (const auto& [url, expect] : cases) {
        SCOPED_TRACE(url);
        // Only the endpoint changes between cases; key, model and time limit stay as they were.
        cfg.endpoint = url;
        auto out = run_blocking(polish::polish(cfg, "你好"));
        if (expect.empty()) {
            EXPECT_TRUE(out) << chain(out.error());
            // A success has no error to look at, so the checks below must be skipped.
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(chain(out.error()).rfind(expect, 0), 0u) << chain(out.error());
    }
}

TEST_F(PolishTest, CallerTimeLimitAbandonsASlowCall) {
    peer_->set_script({{"polish", {{"delay_ms", 5000}}}});
    // The caller's 200 ms are far shorter than both the peer's delay of 5 s and the 8 s in the
    // configuration, so only the outer deadline can end the call this early.
    auto out = run_blocking(voxlet_core::with_deadline(200ms, polish::polish(direct(), "你好")));
    EXPECT_FALSE(out.has_value());
}

TEST_F(PolishTest, UnboundedCallerIsStoppedByTheSafetyMarginAsATimeOut) {
    // The delay has to be longer than the 5 s margin, or the answer would arrive before the limit.
    peer_->set_script({{"polish", {{"delay_ms", 8000}}}});
    auto cfg = direct();
    cfg.timeout = 0ms;  // the margin of 5 s alone bounds the call
    auto out = run_blocking(polish::polish(cfg, "你好"));
    ASSERT_FALSE(out);
    // The text names the limit that actually applied, and the kind lets callers recognise a
    // time-out without reading the text.
    EXPECT_EQ(chain(out.error()), "请求超时(5s)");
    EXPECT_EQ(out.error().kind(), voxlet_core::ErrorKind::TimedOut);
}

}  // namespace
