// `dictova-cli command NAME`: page commands from a script, with the arguments on standard input,
// against the real credential store of a private session.

#include "cli/history.hpp"
#include "cli/page_command.hpp"
#include "stats/stats.hpp"
#include "support/keyring.hpp"
#include "support/test_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the command in this process with string streams in place of the three standard ones, so a
// test can look at standard output and standard error apart.
Outcome run(std::vector<std::string_view> args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = dictova::cli::run_page_command(dictova::test_support::command_table(), args, in, out, err);
    return {status, out.str(), err.str()};
}

TEST(PageCommandTest, SetsKeysFromStandardInputAndAnswersOnlyPreviews) {
    dictova::test_support::TestHome home;
    dictova::test_support::LogCapture quiet{false};

    // Empty input counts as a call without arguments; the later call with only a blank and a
    // newline must be read the same way.
    auto before = run({"get_config"}, "");
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_FALSE(nlohmann::json::parse(before.out).at("doubao_access_key").at("configured").get<bool>());

    // Arguments go in under camelCase names, while the answer uses snake_case ones.
    auto set = run({"set_config"},
                   R"({"doubaoAppKey":"app-key-1234","doubaoAccessKey":"secret-access-5678","arkApiKey":"ark-9012",)"
                   R"("launchAtLogin":false})");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_THAT(set.out, Not(HasSubstr("secret-access-5678")));
    const auto masked = nlohmann::json::parse(set.out);
    // The preview keeps the first four characters of the key and replaces the rest with an
    // ellipsis.
    EXPECT_EQ(masked.at("doubao_access_key").at("masked"), "secr…");
    EXPECT_TRUE(masked.at("ark_api_key").at("configured").get<bool>());

    auto after = run({"get_config"}, " \n");
    ASSERT_EQ(after.status, 0) << after.err;
    // Reading the settings back gives the very object that saving them answered, so a page can use
    // either.
    EXPECT_EQ(nlohmann::json::parse(after.out), masked);
    // The key is kept out of config.json as well as out of the answer.
    EXPECT_THAT(dictova::test_support::read_file(home.config_json()), Not(HasSubstr("secret-access-5678")));
}

TEST(PageCommandTest, RefusalsAndFailures) {
    dictova::test_support::TestHome home;
    dictova::test_support::LogCapture quiet{false};
    struct Case {
        const char* what;
        std::vector<std::string_view> args;
        std::string input;
        int status;
        std::string err;
    };
    // Status 2 means that the call itself was wrong: the number of names, an unknown command, or
    // input that is not a JSON object. Even get_config, which takes no arguments, refuses "[1]".
    // Status 1 is left for a command that was found and started but turned its arguments down.
    const std::vector<Case> cases = {
        {"no name", {}, "", 2, "dictova-cli command"},
        {"two names", {"get_config", "get_stats"}, "", 2, "dictova-cli command"},
        {"unknown command", {"drop_tables"}, "{}", 2, "drop_tables"},
        {"input not JSON", {"get_config"}, "{", 2, "JSON"},
        {"input not an object", {"get_config"}, "[1]", 2, "JSON"},
        // The command itself refuses: its error text, status 1, nothing on standard output.
        {"argument missing",
         {"set_config"},
         R"({"doubaoAppKey":"a","doubaoAccessKey":"b","arkApiKey":"c"})",
         1,
         "参数 launchAtLogin 缺失或类型不对"},
        {"argument of the wrong type", {"redeem_invite"}, R"({"code":7})", 1, "参数 code 缺失或类型不对"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        // Nothing may reach standard output on a refusal, so a script that pipes it gets no half
        // answer.
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
}

}  // namespace

// `dictova-cli history`: search and export from a terminal, over a history with a bad line.
TEST(HistoryCommandTest, SearchAndExportToStandardOutput) {
    dictova::test_support::TestHome home;
    dictova::test_support::LogCapture quiet{false};
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    using dictova::stats::Record;
    std::string text;
    // Each record is followed by a line that is not valid JSON. With the time zone set to UTC+8,
    // 1715736605 is 2024-05-15 01:30:05 UTC and so prints as 09:30:05; the other two fall at
    // 09:30:00 on the 16th and the 17th.
    for (const auto& r : {Record{1715736605, 1000, 6, "明天开会 Slides"}, Record{1715823000, 1000, 5, "🎉 会议纪要\n第二行"},
                          Record{1715909400, 1000, 5, "no match"}})
        text += *dictova::stats::serialize_record(r) + "\n{bad\n";
    home.write(home.history(), text);

    const auto history = [](std::vector<std::string_view> args) {
        std::ostringstream out, err;
        const int status = dictova::cli::run_history(args, out, err);
        return Outcome{status, out.str(), err.str()};
    };
    auto found = history({"search", "会"});
    ASSERT_EQ(found.status, 0) << found.err;
    // The newest match comes first, and a second line of text is indented by 21 columns, the 19 of
    // the time plus two blanks, to stand under the first.
    EXPECT_EQ(found.out,
              "2024-05-16 09:30:00  🎉 会议纪要\n"
              "                     第二行\n"
              "2024-05-15 09:30:05  明天开会 Slides\n");
    // The count goes to standard error, which leaves only the matches on standard output.
    EXPECT_THAT(found.err, HasSubstr("共 2 条"));
    EXPECT_EQ(history({"search", "SLIDES", "--to", "2024-05-14"}).out, "") << "the day before";
    // Both ends of the range are inclusive local days: the record at 09:30:05 is found although
    // --to names the same date. SLIDES also matches "Slides", since case is ignored.
    EXPECT_EQ(history({"search", "SLIDES", "--from", "2024-05-15", "--to", "2024-05-15"}).out,
              "2024-05-15 09:30:05  明天开会 Slides\n");

    auto jsonl = history({"export", "--format", "jsonl", "--from", "2024-05-16"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    // The records of the 16th and the 17th remain.
    EXPECT_EQ(dictova::stats::parse_history(jsonl.out).size(), 2u);
    auto csv = history({"export", "--format", "csv"});
    // A text with a line break is quoted with the break kept as it is, while the row itself ends
    // in CR LF.
    EXPECT_THAT(csv.out, HasSubstr("\"🎉 会议纪要\n第二行\"\r\n"));

    struct Usage {
        std::vector<std::string_view> args;
        const char* says;
    };
    // The date 2024-02-30 has the right shape but does not exist, so the calendar is checked too.
    // Export has no default format, and an option at the end of the line must not be taken as
    // having an empty value.
    for (const auto& u : {Usage{{}, "history 需要子命令"}, Usage{{"search"}, "缺少要搜索的词语"},
                          Usage{{"export"}, "缺少 --format"}, Usage{{"export", "--format", "xlsx"}, "不支持的格式 xlsx"},
                          Usage{{"search", "x", "--from", "2024-02-30"}, "不是 YYYY-MM-DD 格式的有效日期"},
                          Usage{{"search", "x", "--to"}, "--to 后缺少值"}}) {
        auto r = history(u.args);
        EXPECT_EQ(r.status, 2) << u.says;
        EXPECT_THAT(r.err, HasSubstr(u.says));
    }
}
