// The text of config.json and of ~/.zshrc: pure parsing and writing, no files.
#include "config/config.hpp"
#include "config/raw_config.hpp"

#include <gtest/gtest.h>

#include <map>

using dictova::config::parse_raw_config;
using dictova::config::parse_zshrc;
using dictova::config::RawConfig;
using dictova::config::serialize_raw_config;
using dictova::vocab::Replacement;

// Drives the config text functions with tables of literal input and exact expected output, so a
// new case is normally one more row. JSON goes through parse_raw_config and serialize_raw_config,
// whose results hold either a value or an error, and the writing rows are also parsed back to tie
// the two together. Shell text goes through parse_zshrc, which returns a plain map and skips lines
// it cannot use. The tests share no state and can run in any order.
TEST(ConfigFormat, Reading) {
    // The values are positional, so they depend on the declaration order of RawConfig's fields.
    // The final {} leaves desktop_key_binding absent, as the row's JSON does not mention it.
    RawConfig all{"a", "b", "c", false, "t", {}};
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<RawConfig> want;  // nullopt: unreadable
    };
    // An object with no keys is readable, but zero bytes are not. Null counts as absent and
    // unknown keys are ignored whatever they hold, while a known key of the wrong type fails the
    // whole text: 1 is not taken as true. A repeated key is also an error, so neither value
    // silently wins.
    const Row rows[] = {
        {"empty object", "{}", RawConfig{}},
        {"launch only", "{\"launch_at_login\": true}", RawConfig{{}, {}, {}, true, {}, {}}},
        {"nulls are absent", R"({"launch_at_login": null, "doubao_app_key": null})", RawConfig{}},
        {"every field",
         R"({"doubao_app_key":"a","doubao_access_key":"b","ark_api_key":"c","launch_at_login":false,"invite_token":"t"})",
         all},
        {"unknown keys ignored", R"({"other": [1, {"x": 2}], "launch_at_login": true, "model": "m"})",
         RawConfig{{}, {}, {}, true, {}, {}}},
        {"values kept untrimmed", R"({"ark_api_key": "  k 键 "})", RawConfig{{}, {}, "  k 键 ", {}, {}, {}}},
        {"empty file", "", std::nullopt},
        {"trailing comma", "{\"launch_at_login\": true,}", std::nullopt},
        {"duplicate key", R"({"launch_at_login": true, "launch_at_login": false})", std::nullopt},
        {"duplicate secret", R"({"ark_api_key": "a", "ark_api_key": "b"})", std::nullopt},
        {"number for text", R"({"doubao_app_key": 5})", std::nullopt},
        {"text for boolean", R"({"launch_at_login": "true"})", std::nullopt},
        {"desktop key binding", R"({"desktop_key_binding": true})", RawConfig{{}, {}, {}, {}, {}, true}},
        {"number for desktop key binding", R"({"desktop_key_binding": 1})", std::nullopt},
        {"hotwords and replacements",
         R"({"hotwords": ["张三", " x "], "replacements": [{"heard": "a", "written": "b", "match_case": true},)"
         R"( {"heard": "豆包", "written": "Doubao"}]})",
         [] {
             // Set by name because these fields are not among the six that the positional rows
             // fill. The second rule's JSON has no match_case and still parses, giving false;
             // heard without written is rejected in a later row.
             RawConfig c;
             c.hotwords = std::vector<std::string>{"张三", " x "};
             c.replacements = std::vector<Replacement>{{"a", "b", true}, {"豆包", "Doubao", false}};
             return c;
         }()},
        {"service address", R"({"hosted_base_url": "https://relay.example.com"})",
         [] {
             RawConfig c;
             c.hosted_base_url = "https://relay.example.com";
             return c;
         }()},
        {"number for service address", R"({"hosted_base_url": 443})", std::nullopt},
        {"hotwords not a list", R"({"hotwords": "张三"})", std::nullopt},
        {"hotword not text", R"({"hotwords": ["a", 1]})", std::nullopt},
        {"rule without written", R"({"replacements": [{"heard": "a"}]})", std::nullopt},
        {"rule with a text for match_case", R"({"replacements": [{"heard": "a", "written": "b", "match_case": "y"}]})",
         std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"garbage after", "{} {}", std::nullopt},
        {"not UTF-8", "{\"ark_api_key\": \"\xff\"}", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = parse_raw_config(row.bytes);
        // Must be an ASSERT: it stops the test before *got could be read on a failed parse. The
        // error is only touched when there is no value.
        ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error().chain());
        if (row.want) {
            EXPECT_EQ(*got, *row.want);
        }
    }
}

TEST(ConfigFormat, ParseErrorsNeverQuoteTheFile) {
    // Three ways to break the syntax around a key: a string that never closes, a bare word as the
    // value, and a second string straight after the first.
    for (const char* bytes : {"{\"ark_api_key\": \"sk-live-secret", "{\"ark_api_key\": sk-live-secret}",
                              "{\"ark_api_key\": \"sk-live-secret\" \"x\"}"}) {
        SCOPED_TRACE(bytes);
        auto got = parse_raw_config(bytes);
        ASSERT_FALSE(got);
        // Searches for the prefix only, so a message quoting just the start of the value fails
        // too.
        EXPECT_EQ(got.error().chain().find("sk-live"), std::string::npos) << got.error().chain();
    }
}

TEST(ConfigFormat, Writing) {
    struct Row {
        const char* name;
        RawConfig config;
        std::string want;
    };
    // Absent fields are left out, but a present false is written, so the two stay distinct. The
    // expected text fixes key order, two-space indentation and the lack of a final newline.
    const Row rows[] = {
        {"all absent", RawConfig{}, "{}"},
        {"launch false", RawConfig{{}, {}, {}, false, {}, {}}, "{\n  \"launch_at_login\": false\n}"},
        {"desktop key binding last", RawConfig{{}, {}, {}, true, "t", false},
         "{\n  \"launch_at_login\": true,\n  \"invite_token\": \"t\",\n  \"desktop_key_binding\": false\n}"},
        {"hotwords and replacements after the rest",
         [] {
             RawConfig c;
             c.launch_at_login = true;
             c.hotwords = std::vector<std::string>{"张三"};
             c.replacements = std::vector<Replacement>{{"a", "b", false}};
             return c;
         }(),
         "{\n  \"launch_at_login\": true,\n  \"hotwords\": [\n    \"张三\"\n  ],\n  \"replacements\": [\n    {\n"
         "      \"heard\": \"a\",\n      \"written\": \"b\",\n      \"match_case\": false\n    }\n  ]\n}"},
        {"service address and the token's service last",
         [] {
             RawConfig c;
             c.show_live_text = false;
             c.hosted_base_url = "https://relay.example.com:8443";
             c.invite_token_service = "https://relay.example.com:8443";
             return c;
         }(),
         "{\n  \"show_live_text\": false,\n  \"hosted_base_url\": \"https://relay.example.com:8443\",\n"
         "  \"invite_token_service\": \"https://relay.example.com:8443\"\n}"},
        {"table order, escapes, UTF-8 as is", RawConfig{"键\"\\\n", "b", "c", true, "t/", {}},
         "{\n  \"doubao_app_key\": \"键\\\"\\\\\\n\",\n  \"doubao_access_key\": \"b\",\n  \"ark_api_key\": \"c\",\n"
         "  \"launch_at_login\": true,\n  \"invite_token\": \"t/\"\n}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = serialize_raw_config(row.config);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, row.want);
        // The round trip catches a key that is written under one name and read under another, or
        // an escape that does not decode to the original character.
        auto back = parse_raw_config(*text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, row.config);
    }
    // The byte 0xff never occurs in UTF-8, so writing must fail instead of producing text that the
    // parser would refuse.
    EXPECT_FALSE(serialize_raw_config(RawConfig{"\xff", {}, {}, {}, {}, {}}));
}

TEST(ConfigFormat, Zshrc) {
    using Map = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        std::string text;
        // A name with nothing after = maps to an empty string, whereas a line without = adds no
        // entry.
        Map want;
    };
    // An unquoted value stops at the first # and loses its trailing spaces, so sk-2#tail gives
    // sk-2; inside quotes # is kept. A backslash does not protect a quote, so "a\"b" gives a\.
    // Without a closing quote the rest of the line is taken and trimmed. Lines count only with
    // lowercase export followed by a space, so a tab there skips the line, as does a name such as
    // OTHER_KEY.
    const Row rows[] = {
        {"double quotes, comment after", "export ARK_API_KEY=\"sk-1 #x\" # note", {{"ARK_API_KEY", "sk-1 #x"}}},
        {"unquoted with #", "export ARK_API_KEY=sk-2#tail", {{"ARK_API_KEY", "sk-2"}}},
        {"unquoted, spaces before #", "export ARK_API_KEY=sk-3   # c", {{"ARK_API_KEY", "sk-3"}}},
        {"single quotes keep #", "export ARK_API_KEY='a#b'", {{"ARK_API_KEY", "a#b"}}},
        {"no closing quote", "export ARK_API_KEY=\"open end ", {{"ARK_API_KEY", "open end"}}},
        {"spaces around =", "export ARK_API_KEY  =  v", {{"ARK_API_KEY", "v"}}},
        {"nothing after =", "export ARK_API_KEY=", {{"ARK_API_KEY", ""}}},
        {"escaped quote ends the value", "export ARK_API_KEY=\"a\\\"b\"", {{"ARK_API_KEY", "a\\"}}},
        {"indented, CRLF", "  \texport DOUBAO_APP_KEY=app\r\n", {{"DOUBAO_APP_KEY", "app"}}},
        {"later line wins",
         "export DOUBAO_ACCESS_KEY=one\nexport DOUBAO_ACCESS_KEY=two",
         {{"DOUBAO_ACCESS_KEY", "two"}}},
        {"variables stay literal", "export ARK_API_KEY=$OTHER", {{"ARK_API_KEY", "$OTHER"}}},
        {"all three",
         "export DOUBAO_APP_KEY=a\nexport DOUBAO_ACCESS_KEY=b\nexport ARK_API_KEY=c\n",
         {{"DOUBAO_APP_KEY", "a"}, {"DOUBAO_ACCESS_KEY", "b"}, {"ARK_API_KEY", "c"}}},
        {"skipped lines",
         "# export ARK_API_KEY=c\nexport\tARK_API_KEY=t\nARK_API_KEY=n\nexport OTHER_KEY=o\nexport ARK_API_KEY\n"
         "Export ARK_API_KEY=u\n",
         {}},
        {"last line without a newline", "export ARK_API_KEY='x'\r", {{"ARK_API_KEY", "x"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares whole maps, so an unexpected extra name fails as surely as a missing one.
        EXPECT_EQ(parse_zshrc(row.text), row.want);
    }
}
