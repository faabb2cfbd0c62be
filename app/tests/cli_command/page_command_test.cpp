// `dictova-cli command NAME`: page commands from a script, with the arguments on standard input,
// against the real credential store of a private session.

#include "cli/page_command.hpp"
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

Outcome run(std::vector<std::string_view> args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = dictova::cli::run_page_command(dictova::test_support::command_table(), args, in, out, err);
    return {status, out.str(), err.str()};
}

TEST(PageCommandTest, SetsKeysFromStandardInputAndAnswersOnlyPreviews) {
    dictova::test_support::TestHome home;
    dictova::test_support::LogCapture quiet{false};

    auto before = run({"get_config"}, "");
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_FALSE(nlohmann::json::parse(before.out).at("doubao_access_key").at("configured").get<bool>());

    auto set = run({"set_config"},
                   R"({"doubaoAppKey":"app-key-1234","doubaoAccessKey":"secret-access-5678","arkApiKey":"ark-9012",)"
                   R"("launchAtLogin":false})");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_THAT(set.out, Not(HasSubstr("secret-access-5678")));
    const auto masked = nlohmann::json::parse(set.out);
    EXPECT_EQ(masked.at("doubao_access_key").at("masked"), "secr…");
    EXPECT_TRUE(masked.at("ark_api_key").at("configured").get<bool>());

    auto after = run({"get_config"}, " \n");
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(nlohmann::json::parse(after.out), masked);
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
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
}

}  // namespace
