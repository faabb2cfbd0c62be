// The effective configuration as load() computes it from the environment: which endpoints a key or
// token may be sent to, and how the result shows itself in the diagnostic text.
#include "config/config.hpp"
#include "support/empty_store.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

using dictova::config::AppConfig;
using dictova::config::Settings;
using dictova::test_support::EmptyStore;
using dictova::test_support::TestHome;

namespace {

using Env = std::vector<std::pair<const char*, std::string>>;

const Env kDirect = {
    {"DOUBAO_APP_KEY", "app-key-0123"}, {"DOUBAO_ACCESS_KEY", "access-key-0123"}, {"ARK_API_KEY", "ark-key-0123"}};
const Env kHosted = {{"DICTOVA_TOKEN", "tok-secret-0123"}};

Env with(Env env, const char* name, std::string value) {
    env.emplace_back(name, std::move(value));
    return env;
}

class ConfigLoad : public ::testing::Test {
protected:
    voxlet_core::Result<AppConfig> load(const Env& env) {
        for (const char* name : dictova::test_support::kSettingsEnv) ::unsetenv(name);
        for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
        return Settings(store).load();
    }
    TestHome home;
    EmptyStore store;
};

std::string refused(const char* variable, const char* scheme, const char* secret) {
    return fmt::format("{} 使用明文 {}://,会泄露{};只允许 {}s://(本机回环地址除外)", variable, scheme, secret, scheme);
}

}  // namespace

// A key or token sent in clear text can be read on the way: only loopback may be spoken to so.
TEST_F(ConfigLoad, AClearTextEndpointIsRefusedUnlessItIsLoopback) {
    const auto ark = refused("DICTOVA_ARK_ENDPOINT", "http", "密钥");
    const auto asr = refused("DICTOVA_ASR_ENDPOINT", "ws", "密钥");
    const auto base = refused("DICTOVA_HOSTED_BASE_URL", "http", "邀请令牌");
    struct Row {
        Env env;
        std::string error;          // empty: loads
        std::string endpoint = {};  // then the polish endpoint (direct) or the recognition one (hosted)
    };
    const Row rows[] = {
        // Direct mode: the Ark key and the speech keys.
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://ark.example.com/api/v3/responses"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "HTTP://ark.example.com/api/v3/responses"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://192.168.1.10:8080/responses"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://0.0.0.0:8080/responses"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://[::ffff:127.0.0.1]:9/responses"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://user:pw@ark.example.com/"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http:/ark.example.com"), ark},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", " http://127.0.0.1:9/responses "), "", "http://127.0.0.1:9/responses"},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://127.200.3.4/r"), "", "http://127.200.3.4/r"},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://localhost:9/r"), "", "http://localhost:9/r"},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://LocalHost/r"), "", "http://LocalHost/r"},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "http://[::1]:9/r"), "", "http://[::1]:9/r"},
        {with(kDirect, "DICTOVA_ARK_ENDPOINT", "https://ark.example.com/r"), "", "https://ark.example.com/r"},
        {kDirect, "", "https://ark.cn-beijing.volces.com/api/v3/responses"},
        {with(kDirect, "DICTOVA_ASR_ENDPOINT", "ws://asr.example.com/sauc"), asr},
        {with(kDirect, "DICTOVA_ASR_ENDPOINT", "Ws://asr.example.com/sauc"), asr},
        {with(kDirect, "DICTOVA_ASR_ENDPOINT", "ws://127.0.0.1:9/sauc"), "",
         "https://ark.cn-beijing.volces.com/api/v3/responses"},
        {with(kDirect, "DICTOVA_ASR_ENDPOINT", "wss://asr.example.com/sauc"), "",
         "https://ark.cn-beijing.volces.com/api/v3/responses"},
        // The hosted base URL carries nothing in direct mode.
        {with(kDirect, "DICTOVA_HOSTED_BASE_URL", "http://relay.example.com"), "",
         "https://ark.cn-beijing.volces.com/api/v3/responses"},
        // Hosted mode: the account token, to recognition and polishing alike.
        {with(kHosted, "DICTOVA_HOSTED_BASE_URL", "http://relay.example.com"), base},
        {with(kHosted, "DICTOVA_HOSTED_BASE_URL", "http://10.0.0.2:8080/"), base},
        {with(kHosted, "DICTOVA_HOSTED_BASE_URL", "http://127.0.0.1:9/"), "", "ws://127.0.0.1:9/v1/asr"},
        {with(kHosted, "DICTOVA_HOSTED_BASE_URL", "http://localhost:9"), "", "ws://localhost:9/v1/asr"},
        {with(kHosted, "DICTOVA_HOSTED_BASE_URL", "https://relay.example.com"), "", "wss://relay.example.com/v1/asr"},
        {kHosted, "", "wss://dictova.corvane.com/v1/asr"},
        // The direct-mode variables carry nothing in hosted mode.
        {with(kHosted, "DICTOVA_ARK_ENDPOINT", "http://ark.example.com"), "", "wss://dictova.corvane.com/v1/asr"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.env.back().first + std::string("=") + row.env.back().second);
        const auto got = load(row.env);
        if (!row.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain(), row.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(got->asr.token ? got->asr.endpoint : got->polish.endpoint, row.endpoint);
    }
}

// The settings page's service address: it comes before DICTOVA_HOSTED_BASE_URL, every service
// call follows it, and it is refused for clear text exactly as the variable is, naming itself.
TEST_F(ConfigLoad, TheStoredServiceAddressComesFirstAndIsCheckedAsTheVariableIs) {
    struct Row {
        std::string stored;  // empty: not stored
        std::string env;     // empty: unset
        std::string error;   // empty: loads
        std::string asr = {}, polish = {}, source = {};
    };
    const Row rows[] = {
        {"https://relay.example.com/", "", "", "wss://relay.example.com/v1/asr", "https://relay.example.com/v1/polish",
         "服务地址"},
        {" https://relay.example.com:8443/team ", "https://other.example.com", "",
         "wss://relay.example.com:8443/team/v1/asr", "https://relay.example.com:8443/team/v1/polish", "服务地址"},
        {"http://127.0.0.1:9", "https://other.example.com", "", "ws://127.0.0.1:9/v1/asr", "http://127.0.0.1:9/v1/polish",
         "服务地址"},
        {"http://relay.example.com", "", refused("服务地址", "http", "邀请令牌")},
        {"HTTP://10.0.0.2:8080/", "https://other.example.com", refused("服务地址", "http", "邀请令牌")},
        {"ws://relay.example.com", "", refused("服务地址", "ws", "邀请令牌")},
        {"wss://relay.example.com", "", R"(无效的服务地址: "wss://relay.example.com")"},
        {"relay.example.com", "", R"(无效的服务地址: "relay.example.com")"},
        // Blank is not stored: the variable, then the built-in one.
        {"  ", "https://other.example.com", "", "wss://other.example.com/v1/asr", "https://other.example.com/v1/polish",
         "DICTOVA_HOSTED_BASE_URL"},
        {"", "http://other.example.com", refused("DICTOVA_HOSTED_BASE_URL", "http", "邀请令牌")},
        {"", "", "", "wss://dictova.corvane.com/v1/asr", "https://dictova.corvane.com/v1/polish", "内置"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored + " | " + row.env);
        home.write(home.config_json(),
                   row.stored.empty() ? "{}" : nlohmann::json{{"hosted_base_url", row.stored}}.dump());
        Env env = kHosted;
        if (!row.env.empty()) env.emplace_back("DICTOVA_HOSTED_BASE_URL", row.env);
        const auto got = load(env);
        const auto service = dictova::config::hosted_service();
        if (!row.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain(), row.error);
            ASSERT_FALSE(service);
            EXPECT_EQ(service.error().chain(), row.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(got->asr.endpoint, row.asr);
        EXPECT_EQ(got->polish.endpoint, row.polish);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->source, row.source);
    }
    // Direct mode sends no token there: a refused address does not stop it.
    home.write(home.config_json(), R"({"hosted_base_url": "http://relay.example.com"})");
    EXPECT_TRUE(load(kDirect));
}

// A bearer token is never shown, not even in part; a user's own keys keep their masked preview.
TEST_F(ConfigLoad, TheDiagnosticTextHidesTheTokenWhole) {
    const struct Row {
        const char* name;
        Env env;
        std::string polish_key;  // as the text shows it
        std::vector<std::string> absent;
    } rows[] = {
        {"direct", kDirect, R"(polish: PolishConfig { api_key: "ark-…")", {"ark-key-0123", "app-key-0123"}},
        {"hosted", kHosted, R"(polish: PolishConfig { api_key: "<redacted>")", {"tok-", "tok-secret-0123"}},
        {"hosted, short token", {{"DICTOVA_TOKEN", "tk"}}, R"(polish: PolishConfig { api_key: "<redacted>")", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = load(row.env);
        ASSERT_TRUE(got) << got.error().chain();
        for (const auto& text : {fmt::format("{:?}", *got), fmt::format("{}", *got), dictova::config::debug(*got)}) {
            EXPECT_NE(text.find(row.polish_key), std::string::npos) << text;
            for (const auto& secret : row.absent) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }

    // Hosted mode is the AsrConfig's token, whoever built the configuration.
    auto built = load(kDirect).value();
    built.asr.token = "tok-secret-0123";
    built.polish.api_key = "tok-secret-0123";
    const auto text = fmt::format("{:?}", built);
    EXPECT_NE(text.find(R"(polish: PolishConfig { api_key: "<redacted>")"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
}
