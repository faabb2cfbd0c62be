/*
 * Checks the shell's logic without opening a window: which page may run which command, where
 * updates are fetched from, what the tray menu lists, and when a root process is refused. The
 * later tests send JSON messages through a Bridge built on small command tables, with the real
 * page access table deciding who may call what. A message there is parsed, matched to a command,
 * checked for access and arguments, and only then run. The endpoint tests change process-wide
 * environment variables, so they set or clear what they depend on before calling.
 */
#include "support/test_home.hpp"
#include "ui/app_manifest.hpp"
#include "ui/bridge.hpp"
#include "ui/session_user.hpp"
#include "ui/tray_menu.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace {

using dictova::commands::ArgType;
using dictova::commands::Command;
using dictova::commands::Json;
using dictova::commands::Kind;
using dictova::ui::Bridge;
using dictova::ui::BridgeReply;

TEST(AccessTableTest, EachPageHoldsExactlyItsCommands) {
    const auto& access = dictova::ui::page_access();
    // Commands, events and window actions share one permission namespace, told apart by the
    // "event:" and "window:" prefixes. An empty list, as for event:hud, means that none of the
    // four labels below may hold the permission.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"get_config", {"settings"}},      {"set_config", {"settings"}},
        {"import_zshrc", {"settings"}},    {"open_keyboard_settings", {"settings"}},
        {"redeem_invite", {"settings"}},   {"get_credits", {"settings", "stats"}},
        {"set_hosted_base_url", {"settings"}},
        {"get_stats", {"stats"}},          {"clear_history", {"stats"}},
        {"event:hud", {}},                 {"event:microphones-changed", {"settings"}},
        {"window:start_dragging", {"settings", "stats"}},
        {"list_takes", {"stats"}},         {"retry_take", {"stats"}},
        {"delete_take", {"stats"}},        {"get_desktop", {"settings"}},
        {"set_desktop_key", {"settings"}}, {"search_history", {"stats"}},
        {"export_history", {"stats"}},     {"get_history_retention", {"stats"}},
        {"set_history_retention", {"stats"}},
        {"set_desktop_key", {"settings"}}, {"get_vocabulary", {"settings"}},
        {"set_vocabulary", {"settings"}},  {"measure_hotwords", {"settings"}},
        {"get_preferences", {"settings"}}, {"set_preferences", {"settings"}},
        {"watch_microphones", {"settings"}},
    };
    for (const auto& [permission, allowed] : rows) {
        // "other" is in no row's list, so it must be refused for every row.
        for (const std::string label : {"hud", "settings", "stats", "other"}) {
            SCOPED_TRACE(permission + " @ " + label);
            const bool want = std::find(allowed.begin(), allowed.end(), label) != allowed.end();
            // Comparing with want checks both directions: a missing grant fails, and so does an
            // extra one. For get_credits, settings and stats must be true, hud and other false.
            EXPECT_EQ(access.allows(label, permission), want);
        }
    }
    EXPECT_FALSE(access.allows("settings", "no_such_command"));
}

TEST(ManifestTest, UpdateEndpointCanBeOverridden) {
    // Both variables are cleared first because a value inherited from the developer's shell would
    // replace the default endpoint checked here. The address is worked out on each call, which is
    // why changing the environment between calls changes the result.
    unsetenv("DICTOVA_UPDATE_ENDPOINT");
    unsetenv("DICTOVA_HOSTED_BASE_URL");
    EXPECT_TRUE(dictova::ui::update_endpoint().value().starts_with("https://"));
    EXPECT_TRUE(dictova::ui::update_endpoint().value().ends_with("/releases/latest.json"));
    setenv("DICTOVA_UPDATE_ENDPOINT", "https://127.0.0.1:8443/releases/latest.json", 1);
    // The override is a complete address and comes back unchanged; /releases/latest.json is not
    // appended to it, unlike with the hosted base URL.
    EXPECT_EQ(dictova::ui::update_endpoint().value(), "https://127.0.0.1:8443/releases/latest.json");
    unsetenv("DICTOVA_UPDATE_ENDPOINT");
    EXPECT_EQ(dictova::ui::update_public_key().size(), 152u);
    EXPECT_EQ(dictova::ui::kVersion, "0.3.0");
}

TEST(ManifestTest, UpdateEndpointFollowsTheHostedBaseUrlOnlyWhereItIsAccepted) {
    const dictova::test_support::TestHome home;
    unsetenv("DICTOVA_UPDATE_ENDPOINT");
    setenv("DICTOVA_HOSTED_BASE_URL", "http://127.0.0.1:8080/", 1);
    // The base ends in a slash and the result still has a single one before "releases". Plain http
    // is accepted here, where the host is the loopback address.
    EXPECT_EQ(dictova::ui::update_endpoint().value(), "http://127.0.0.1:8080/releases/latest.json");
    setenv("DICTOVA_HOSTED_BASE_URL", "http://updates.example.com", 1);
    const auto refused = dictova::ui::update_endpoint();
    // A refused address gives an error, not a quiet return to the default endpoint. The assertion
    // must stop the test, since error() has no meaning on a successful result.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("DICTOVA_HOSTED_BASE_URL 使用明文 http://"))
        << refused.error().message();
    // The settings page's address comes first, and is refused the same way.
    home.write(home.config_json(), R"({"hosted_base_url": "https://relay.example.com:8443/"})");
    // The environment still holds the refused http address at this point, so a success shows that
    // the config file's value was used. The port 8443 is kept and the trailing slash is not
    // doubled.
    EXPECT_EQ(dictova::ui::update_endpoint().value(), "https://relay.example.com:8443/releases/latest.json");
    home.write(home.config_json(), R"({"hosted_base_url": "http://relay.example.com"})");
    ASSERT_FALSE(dictova::ui::update_endpoint());
    // The start of the message tells which source was refused: this label for the config value,
    // the variable's name for the environment.
    EXPECT_TRUE(dictova::ui::update_endpoint().error().message().starts_with("服务地址 使用明文 http://"));
    unsetenv("DICTOVA_HOSTED_BASE_URL");
}

TEST(TrayMenuTest, FourItemsAndTheUpgradeItemFirstWhenPending) {
    using dictova::ui::TrayItem;
    const std::vector<TrayItem> plain = {
        {"stats", "用量统计"}, {"settings", "打开设置"}, {"copy_last", "复制上次结果"}, {"quit", "退出"}};
    EXPECT_EQ(dictova::ui::tray_menu_items(std::nullopt), plain);
    auto pending = plain;
    // The empty braces make a default item, the separator between the upgrade entry and the usual
    // four.
    pending.insert(pending.begin(), {{"update", "升级到 v2.12.0"}, {}});
    EXPECT_EQ(dictova::ui::tray_menu_items("2.12.0"), pending);
    auto retry = pending;
    // Offset 2 skips the upgrade entry and its separator, so the retry item lands just ahead of
    // "stats". The count 3 appears in its label.
    retry.insert(retry.begin() + 2, {"retry_takes", "重试失败的听写(3)"});
    EXPECT_EQ(dictova::ui::tray_menu_items("2.12.0", 3), retry);
    // A count of zero adds no retry item and gives the same menu as leaving the argument out.
    EXPECT_EQ(dictova::ui::tray_menu_items(std::nullopt, 0), plain);
    // Where the package manager upgrades, the version is a notice that cannot be chosen.
    auto notice = retry;
    // Only entry 0 differs from the self-update menu: it has another id, another text and false as
    // its last member. The separator, the retry item and the rest keep their places.
    notice[0] = {"new_version", "新版 v2.12.0 可用(请用软件包管理器升级)", false};
    EXPECT_EQ(dictova::ui::tray_menu_items("2.12.0", 3, dictova::platform::UpdateRoute::PackageManager), notice);
}

TEST(SessionUserTest, OnlyRootInsideAnotherUsersSessionIsRefused) {
    using dictova::platform::SessionOwnership;
    // Facts a case leaves out keep their defaults, so {.uid = 0} means root with nothing else
    // known, and that may start. Uid 1000 with sudo_uid 1000 starts too, because only root is
    // refused. When sudo_uid and bus_owner are both 1000, the message names sudo, so the launcher
    // is reported ahead of the bus.
    struct Case {
        const char* name;
        SessionOwnership facts;
        const char* refusal;  // the start of the first line; nullptr: may start
    } cases[] = {
        {"a user in their own session", {.uid = 1000, .bus_owner = 1000, .runtime_owner = 1000}, nullptr},
        {"a user with leftover sudo variables", {.uid = 1000, .sudo_uid = 1000}, nullptr},
        {"root in a session of its own (CI, a container)", {.uid = 0, .bus_owner = 0, .runtime_owner = 0}, nullptr},
        {"root with nothing known of a session", {.uid = 0}, nullptr},
        {"root through sudo by root", {.uid = 0, .sudo_uid = 0, .bus_owner = 0}, nullptr},
        {"sudo from a user",
         {.uid = 0, .sudo_uid = 1000},
         "Dictova 不能以 root 身份在用户 1000 的桌面会话里运行(用 sudo 启动)"},
        {"pkexec from a user",
         {.uid = 0, .pkexec_uid = 1002},
         "Dictova 不能以 root 身份在用户 1002 的桌面会话里运行(用 pkexec 启动)"},
        {"sudo -E keeps the user's session",
         {.uid = 0, .sudo_uid = 1000, .bus_owner = 1000, .runtime_owner = 1000},
         "Dictova 不能以 root 身份在用户 1000 的桌面会话里运行(用 sudo 启动)"},
        {"root shell on the user's bus",
         {.uid = 0, .bus_owner = 1000},
         "Dictova 不能以 root 身份在用户 1000 的桌面会话里运行(会话总线属于该用户)"},
        {"root shell in the user's runtime folder",
         {.uid = 0, .bus_owner = 0, .runtime_owner = 1003},
         "Dictova 不能以 root 身份在用户 1003 的桌面会话里运行(XDG_RUNTIME_DIR 属于该用户)"},
        {"root shell with the user's X authority",
         {.uid = 0, .xauthority_owner = 1004},
         "Dictova 不能以 root 身份在用户 1004 的桌面会话里运行(XAUTHORITY 属于该用户)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = dictova::ui::foreign_session_refusal(c.facts);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << *refusal;
            // There is no text to look at when nothing was refused, so the checks below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
        // Searching with the leading newline proves that the English text starts on a line of its
        // own, after the Chinese one.
        EXPECT_NE(refusal->find("\nDictova must not run as root"), std::string::npos) << *refusal;
    }
}

// Fixture with a synchronous Bridge over three commands that cover the three ways a body can end:
// a value, a returned error and a thrown exception. Members are built in declaration order, so the
// table and the pool exist before the bridge that uses them and are destroyed after it.
class BridgeTest : public ::testing::Test {
protected:
    // Filled by the bodies of set_config and clear_history, so a test can tell whether a body ran
    // and not just what was answered. get_stats throws without adding an entry.
    std::vector<std::string> ran;
    std::vector<Command> table = {
        {"set_config",
         Kind::Sync,
         {{"doubaoAppKey", ArgType::String}, {"launchAtLogin", ArgType::Boolean}},
         [this](const nlohmann::json& a) -> voxlet_core::Result<Json> {
             ran.push_back("set_config " + a.dump());
             return Json{{"saved", true}};
         }},
        {"clear_history",
         Kind::Sync,
         {},
         [this](const nlohmann::json&) -> voxlet_core::Result<Json> {
             ran.emplace_back("clear_history");
             return voxlet_core::Error("清空历史失败:磁盘已满");
         }},
        {"get_stats",
         Kind::Sync,
         {},
         [](const nlohmann::json&) -> voxlet_core::Result<Json> { throw std::runtime_error("坏数据"); }},
    };
    boost::asio::thread_pool pool{1};
    // The last argument stands for the main queue and runs each job at once, so no event loop is
    // needed.
    Bridge bridge{table, dictova::ui::page_access(), pool.get_executor(), [](Bridge::Job j) { j(); }};

    // Works only for commands that answer before invoke returns, because the callback writes to a
    // local variable. If no answer came, the test is marked failed and a failure reply is
    // returned, so callers never read an empty optional.
    BridgeReply call(std::string_view label, std::string_view message) {
        std::optional<BridgeReply> out;
        bridge.invoke(label, message, [&](const BridgeReply& r) { out = r; });
        EXPECT_TRUE(out.has_value());
        return out.value_or(BridgeReply::failure("no reply"));
    }
};

TEST_F(BridgeTest, RefusesBeforeAnyCommandBodyRuns) {
    struct Case {
        std::string label, message, want_error;
    };
    // Access refuses unknown names as well, yet drop_tables is answered as an unknown command, so
    // the lookup comes before the access check. An empty doubaoAppKey counts as valid text: the
    // complaint in that case is about the missing launchAtLogin. A repeated "name" key makes the
    // whole message invalid instead of letting the last one win.
    const std::vector<Case> cases = {
        {"stats", R"({"name":"set_config","args":{"doubaoAppKey":"","launchAtLogin":true}})",
         "stats 页面无权调用命令 set_config"},
        {"settings", R"({"name":"clear_history"})", "settings 页面无权调用命令 clear_history"},
        {"hud", R"({"name":"clear_history","args":{}})", "hud 页面无权调用命令 clear_history"},
        {"settings", R"({"name":"drop_tables","args":{}})", "未知命令:drop_tables"},
        {"settings", R"({"name":"set_config","args":{"doubaoAppKey":""}})",
         "命令 set_config 缺少参数 launchAtLogin 或类型不对(应为布尔值)"},
        {"settings", R"({"name":"set_config","args":{"doubaoAppKey":1,"launchAtLogin":true}})",
         "命令 set_config 缺少参数 doubaoAppKey 或类型不对(应为文本)"},
        {"settings", R"({"name":"set_config","args":[1]})", "命令 set_config 的参数必须是对象"},
        {"settings", R"({"name":"set_config","name":"clear_history"})", "无效的命令调用"},
        {"settings", "not json", "无效的命令调用"},
        {"settings", R"({"args":{}})", "无效的命令调用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.message);
        const auto reply = call(c.label, c.message);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.want_error);
    }
    // An error reply alone would not prove that the body was skipped; the empty list does.
    EXPECT_TRUE(ran.empty());
}

TEST_F(BridgeTest, RunsAllowedCommandsAndPassesTheirErrorTextUnchanged) {
    // The undeclared argument "extra" does not cause a refusal; only declared arguments are
    // required and type-checked.
    auto ok = call("settings", R"({"name":"set_config","args":{"doubaoAppKey":"k","launchAtLogin":false,"extra":1}})");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(dictova::ui::encode_reply(ok), R"({"ok":true,"value":{"saved":true}})");
    // The message has no "args" key, which is accepted for a command that declares no arguments.
    auto failed = call("stats", R"({"name":"clear_history"})");
    EXPECT_EQ(dictova::ui::encode_reply(failed), R"({"ok":false,"error":"清空历史失败:磁盘已满"})");
    auto thrown = call("stats", R"({"name":"get_stats"})");
    // A thrown exception gets a prefix naming the command, while an error the command returns, as
    // above, passes through as it is.
    EXPECT_EQ(thrown.error, "命令 get_stats 执行失败:坏数据");
    // set_config and clear_history make two entries; clear_history records itself before it
    // returns its error.
    EXPECT_EQ(ran.size(), 2u);
}

TEST(BridgeReplyTest, InvalidUtf8FromAFileReachesThePageAsReplacementCharacters) {
    // The byte 0xff can't occur in UTF-8. "b" is added separately because "\xffb" would be read as
    // one longer hex escape; the expected literal is split for the same reason.
    const auto text = dictova::ui::encode_reply(BridgeReply::success(Json{{"text", std::string("a\xff") + "b"}}));
    EXPECT_EQ(text,
              "{\"ok\":true,\"value\":{\"text\":\"a\xEF\xBF\xBD"
              "b\"}}");
}

TEST(BridgeAsyncTest, AsyncCommandsRunOnTheBackgroundAndAnswerThroughTheMainQueue) {
    const auto caller = std::this_thread::get_id();
    // Written on the pool thread and read by the test only after pool.join(), so the two accesses
    // can't overlap.
    std::thread::id ran_on;
    std::vector<Command> table = {
        {"get_credits", Kind::Async, {}, [&](const nlohmann::json&) -> voxlet_core::Result<Json> {
             ran_on = std::this_thread::get_id();
             return Json{{"balance", 3}};
         }}};
    boost::asio::thread_pool pool{1};
    std::promise<std::pair<bool, BridgeReply>> answered;
    std::atomic<bool> via_main{false};
    // The flag is set before the job runs, so the callback below sees true only if the answer was
    // handed through this function.
    Bridge bridge(table, dictova::ui::page_access(), pool.get_executor(), [&](Bridge::Job j) {
        via_main = true;
        j();
    });
    bridge.invoke("stats", R"({"name":"get_credits"})", [&](const BridgeReply& r) {
        // The flag is read at the moment of the answer, not later. A promise takes one value, so a
        // second answer would throw.
        answered.set_value({via_main.load(), r});
    });
    auto [through_main, reply] = answered.get_future().get();
    // Waits for the worker to finish before ran_on is read and before the locals captured by
    // reference go away.
    pool.join();
    EXPECT_TRUE(through_main);
    EXPECT_TRUE(reply.ok);
    EXPECT_NE(ran_on, caller);
}

}  // namespace
