/*
 * Covers the data on either side of a recognition session: the JSON configuration that is sent,
 * the hotwords within it and their estimated token cost, the debug text of the connection
 * settings, and the decoding of results. Configuration and debug output are compared as exact
 * strings, so a change in member order or spacing fails. Decoding is run through two entry points,
 * one taking parsed JSON and one taking text, which agree on these results but differ in what they
 * can detect about duplicate members.
 */
#include "voxlet_core/asr/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace voxlet_core::asr;
using nlohmann::json;

TEST(ConfigJson, SameCompactSortedDocumentEveryTime) {
    // The members are in alphabetical order because nlohmann::json keeps object keys sorted. The
    // document is built twice below to show that one call leaves nothing behind for the next.
    const std::string expected =
        R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
        R"("request":{"enable_itn":true,"enable_nonstream":true,"enable_punc":true,"model_name":"bigmodel"},)"
        R"("user":{"uid":"voxlet-doubao"}})";
    EXPECT_EQ(build_config_json().dump(), expected);
    EXPECT_EQ(build_config_json().dump(), expected);
}

TEST(ConfigJson, HotwordsGoInTheServicesContextStringAndNothingElseChanges) {
    // The last word contains quotes because the context is JSON stored inside a JSON string, so
    // they are escaped twice: \" in the inner document becomes \\\" in the outer one.
    const std::vector<std::string> words = {"张三", "Dictova", "say \"hi\""};
    const std::string expected =
        R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
        R"("request":{"corpus":{"context":"{\"hotwords\":[{\"word\":\"张三\"},{\"word\":\"Dictova\"},)"
        R"({\"word\":\"say \\\"hi\\\"\"}]}"},"enable_itn":true,"enable_nonstream":true,"enable_punc":true,)"
        R"("model_name":"bigmodel"},"user":{"uid":"voxlet-doubao"}})";
    EXPECT_EQ(build_config_json(words).dump(), expected);
    // The context has to be taken out as a string and parsed again before its members can be
    // reached; the outer document sees just text.
    const auto context = json::parse(build_config_json(words)["request"]["corpus"]["context"].get<std::string>());
    EXPECT_EQ(context["hotwords"][2]["word"], "say \"hi\"");
    // An empty list must give the same document as no list, without a corpus member holding an
    // empty context.
    EXPECT_EQ(build_config_json(std::vector<std::string>{}).dump(), build_config_json().dump());
}

TEST(ConfigJson, HotwordTokensAreEstimatedCautiously) {
    // The rule behind the numbers: a run of ASCII letters and digits costs one token per started
    // group of four, other characters such as a dash or a Chinese character cost one each, and
    // spaces cost nothing. So "Dictova" is 7 / 4 rounded up, 2, and "小米14 Pro" is 1 + 1 + 1 + 1.
    // Costs add up over the list.
    const struct {
        std::vector<std::string> words;
        std::size_t tokens;
    } rows[] = {
        {{}, 0},
        {{"张三"}, 2},
        {{"Dictova"}, 2},         // seven letters: two started fours
        {{"GPT-4o"}, 3},          // GPT, the dash, 4o
        {{"New York"}, 2},        // the space is free
        {{"小米14 Pro"}, 4},      // 小, 米, 14, Pro
        {{"café"}, 2},            // caf, é
        {{"张三", "李四"}, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.words));
        EXPECT_EQ(hotword_tokens(row.words), row.tokens);
    }
    // With one token per word, the list lands exactly on the limit, showing that the estimate
    // itself is not clipped below it.
    EXPECT_EQ(hotword_tokens(std::vector<std::string>(kHotwordTokenLimit, "字")), kHotwordTokenLimit);
}

TEST(AsrConfig, DebugTextMasksKeysAndLeavesTheTokenOut) {
    // A key longer than four characters shows its first four and an ellipsis; one of four or
    // fewer, or an empty one, is fully replaced, since a prefix would reveal all of it. Counting
    // is by character, not byte, and the cut comes before escaping: a, newline, b and quote are
    // four characters although they print as six.
    const std::string endpoint = "wss://asr.example/api/v3/sauc/bigmodel_async";
    const struct {
        const char* name;
        AsrConfig config;
        std::string expected;
    } rows[] = {
        {"direct mode",
         {"abcdefgh", "wxyz", "volc.seedasr.sauc.duration", endpoint, std::nullopt},
         R"(AsrConfig { app_key: "abcd…", access_key: "<redacted>", resource_id: "volc.seedasr.sauc.duration", )"
         R"(endpoint: "wss://asr.example/api/v3/sauc/bigmodel_async" })"},
        {"five characters, Chinese counted as characters",
         {"abcde", "密钥一二三", "", endpoint, std::nullopt},
         R"(AsrConfig { app_key: "abcd…", access_key: "密钥一二…", resource_id: "", )"
         R"(endpoint: "wss://asr.example/api/v3/sauc/bigmodel_async" })"},
        {"hosted mode",
         {"", "", "", "wss://hosted.example/v1/asr", "tok-secret-123456"},
         R"(AsrConfig { app_key: "<redacted>", access_key: "<redacted>", resource_id: "", )"
         R"(endpoint: "wss://hosted.example/v1/asr" })"},
        {"control characters escaped",
         {"a\nb\"cdef", "1234", "r\"id", "wss://x/\n", std::nullopt},
         R"(AsrConfig { app_key: "a\nb\"…", access_key: "<redacted>", resource_id: "r\"id", endpoint: "wss://x/\n" })"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The debug function, both format specifiers and the stream operator must give the same
        // masked text, so that no way of printing a config shows more than another.
        EXPECT_EQ(debug(row.config), row.expected);
        EXPECT_EQ(fmt::format("{}", row.config), row.expected);
        EXPECT_EQ(fmt::format("{:?}", row.config), row.expected);
        std::ostringstream printed;
        printed << row.config;
        EXPECT_EQ(printed.str(), row.expected);
        // Guards the table itself: the output equals the expected text, so a row edited to include
        // the token would otherwise pass.
        EXPECT_THAT(row.expected, testing::Not(testing::HasSubstr("tok-")));
    }
}

TEST(AsrResultDecoding, AcceptsWhatTheServiceSendsAndIgnoresUnknownMembers) {
    // Missing members take defaults: empty text, no utterances, false and zero. Unknown ones such
    // as "words" or "extra" are skipped, even when null. Times are unsigned 64-bit, so the largest
    // value must survive without passing through a double.
    const struct {
        const char* name;
        std::string text;
        AsrResult expected;
    } rows[] = {
        {"text only", R"({"text":"你好"})", {"你好", {}}},
        {"empty object", "{}", {"", {}}},
        {"empty utterances", R"({"text":"","utterances":[]})", {"", {}}},
        {"full response",
         R"({"additions":{"log_id":"2024"},"text":"今天天气不错, 我们出去走走。","utterances":[)"
         R"({"definite":true,"start_time":0,"end_time":1705,"text":"今天天气不错,","words":[{"text":"今","start_time":0}]},)"
         R"({"text":"我们出去走走。","start_time":1705,"end_time":3696,"extra":null}]})",
         {"今天天气不错, 我们出去走走。", {{"今天天气不错,", true, 0, 1705}, {"我们出去走走。", false, 1705, 3696}}}},
        {"largest 64-bit times",
         R"({"utterances":[{"start_time":18446744073709551615,"end_time":1}]})",
         {"", {{"", false, 18446744073709551615ull, 1}}}},
        {"utterance with no members", R"({"utterances":[{}]})", {"", {{"", false, 0, 0}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto from_value = decode_asr_result(json::parse(row.text));
        ASSERT_TRUE(from_value) << from_value.error().chain();
        EXPECT_EQ(*from_value, row.expected);
        auto from_text = decode_asr_result_text(row.text);
        ASSERT_TRUE(from_text) << from_text.error().chain();
        EXPECT_EQ(*from_text, row.expected);
    }
}

TEST(AsrResultDecoding, WrongTypesFailTheWholeResult) {
    // A known member that is present must have the right type, so null fails where leaving the
    // member out would not. Times must be written as integers: 5.0 and 1e3 are parsed as floating
    // point and rejected although their values are whole, and 18446744073709551616 is one more
    // than 64 bits can hold.
    const struct {
        const char* text;
        const char* names;  // what the error must point at
    } rows[] = {
        {"null", "result"},
        {R"(["text"])", "result"},
        {R"("你好")", "result"},
        {R"({"text":null})", "result.text"},
        {R"({"text":7})", "result.text"},
        {R"({"utterances":null})", "result.utterances"},
        {R"({"utterances":{"text":"a"}})", "result.utterances"},
        {R"({"utterances":["a"]})", "result.utterances[0]"},
        {R"({"utterances":[{"start_time":-5}]})", "result.utterances[0].start_time"},
        {R"({"utterances":[{},{"end_time":1.5}]})", "result.utterances[1].end_time"},
        {R"({"utterances":[{"end_time":5.0}]})", "result.utterances[0].end_time"},
        {R"({"utterances":[{"end_time":1e3}]})", "result.utterances[0].end_time"},
        {R"({"utterances":[{"start_time":18446744073709551616}]})", "result.utterances[0].start_time"},
        {R"({"utterances":[{"start_time":"0"}]})", "result.utterances[0].start_time"},
        {R"({"utterances":[{"definite":1}]})", "result.utterances[0].definite"},
        {R"({"utterances":[{"definite":null}]})", "result.utterances[0].definite"},
        {R"({"utterances":[{"text":null}]})", "result.utterances[0].text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto from_value = decode_asr_result(json::parse(row.text));
        ASSERT_FALSE(from_value);
        // Adding the word that follows the path makes the match end there: a row expecting
        // "result" is not satisfied by a message about "result.text".
        EXPECT_THAT(from_value.error().message(), testing::HasSubstr(std::string(row.names) + " 应为"));
        EXPECT_FALSE(decode_asr_result_text(row.text));
    }
}

TEST(AsrResultDecoding, TextWithADuplicatedMemberOrBadJsonIsRejected) {
    // Duplicates can be caught just in the text form, because json::parse keeps the last value and
    // the parsed object no longer shows them. The rule reaches into nested objects and also covers
    // members that the decoder otherwise ignores, such as "extra". Empty text is an error too,
    // unlike the empty object, which decodes to defaults.
    for (const char* text : {
             R"({"text":"a","text":"b"})",
             R"({"text":"a","utterances":[{"start_time":1,"start_time":2}]})",
             R"({"text":"a","extra":1,"extra":2})",
             R"({"text":"a")",
             "",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_asr_result_text(text));
    }
}
