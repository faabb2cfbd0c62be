// The six local page commands over real files, a real keyring (tests/env/with-keyring.sh) and
// the real autostart entry.
#include "commands/history.hpp"
#include "commands/local.hpp"
#include "commands/table.hpp"
#include "config/config.hpp"
#include "platform/xdg/autostart.hpp"
#include "support/keyring.hpp"
#include "support/test_home.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <optional>

using dictova::commands::Json;
using dictova::commands::MaskedConfig;
using dictova::commands::MaskedField;
using dictova::stats::Record;
using dictova::test_support::keyring;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::settings;
using dictova::test_support::TestHome;
namespace commands = dictova::commands;

namespace {

// Each test gets its own home directory and starts with an empty keyring. The autostart object is
// given a fixed program path, so the text of the entry it writes can be compared.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // The secrets live in the session's keyring and not in the home directory, so a new home
        // alone would not get rid of those of an earlier test.
        for (const char* a : {"doubao_app_key", "doubao_access_key", "ark_api_key", "invite_token"})
            ASSERT_TRUE(keyring().remove(a)) << "Secret Service unreachable";
    }
    std::filesystem::path autostart_entry() const {
        return home.config_home / "autostart" / "com.corvane.dictova.desktop";
    }

    TestHome home;
    LogCapture log{false};
    dictova::platform::xdg::XdgAutostart autostart{"/opt/dictova/dictova"};
};

// What a key looks like when neither the keyring nor the environment has a usable value.
const MaskedField kUnset{false, ""};

}  // namespace

TEST(CommandHelpers, MaskField) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        const char* env;  // DOUBAO_APP_KEY, or nullptr for unset
        MaskedField want;
    };
    // A value of four characters or fewer shows nothing of itself; a longer one shows its first
    // four. Characters are counted, not bytes: 密钥值 takes 9 bytes but is still hidden whole. Blanks
    // in front count too, so "  abcdef" gives "  ab…". A stored value that is only blanks gives
    // way to the environment, and an environment value that is blank or not valid UTF-8 counts as
    // unset.
    const Row rows[] = {
        {"nothing", std::nullopt, nullptr, kUnset},
        {"four characters", "abcd", nullptr, {true, "<redacted>"}},
        {"five characters", "abcde", nullptr, {true, "abcd…"}},
        {"three CJK characters", "密钥值", nullptr, {true, "<redacted>"}},
        {"five CJK characters", "火山引擎密钥", nullptr, {true, "火山引擎…"}},
        {"untrimmed", "  abcdef", nullptr, {true, "  ab…"}},
        {"blank stored, environment", "   ", "env-key-1", {true, "env-…"}},
        {"stored wins", "stored-1", "env-key-1", {true, "stor…"}},
        {"blank environment", std::nullopt, " \t", kUnset},
        {"invalid UTF-8 environment", std::nullopt, "\xff\xfe\xfd\xfc\xfb", kUnset},
    };
    TestHome home;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The variable is set or removed for every row, so that no row sees the value of the one
        // before.
        if (row.env) ::setenv("DOUBAO_APP_KEY", row.env, 1);
        else ::unsetenv("DOUBAO_APP_KEY");
        EXPECT_EQ(commands::mask_field(row.stored, "DOUBAO_APP_KEY"), row.want);
    }
}

TEST(CommandHelpers, MergeField) {
    using Opt = std::optional<std::string>;
    // The page sends an empty field for a key the user did not touch, so a blank value keeps what
    // is stored. An ideographic space is a blank too.
    EXPECT_EQ(commands::merge_field(Opt("old"), ""), Opt("old"));
    EXPECT_EQ(commands::merge_field(Opt("old"), " \u3000"), Opt("old"));
    EXPECT_EQ(commands::merge_field(std::nullopt, " "), std::nullopt);
    // Blanks decide only whether the value replaces the old one; it is then stored untrimmed.
    EXPECT_EQ(commands::merge_field(Opt("old"), " new "), Opt(" new "));
    EXPECT_EQ(commands::merge_field(std::nullopt, "new"), Opt("new"));
}

TEST(CommandTable, AllInOrderWithTheirArguments) {
    const auto& t = dictova::test_support::command_table();
    std::vector<std::string> names;
    for (const auto& c : t) names.push_back(c.name);
    // The order matters to this suite: tests below reach commands by position, such as t[1] for
    // set_config and t[4] for clear_history. A command inserted in front of those would make them
    // run the wrong entry.
    EXPECT_EQ(names, (std::vector<std::string>{"get_config", "set_config", "import_zshrc", "get_stats", "clear_history",
                                               "open_keyboard_settings", "redeem_invite", "get_credits",
                                               "set_hosted_base_url", "list_takes",
                                               "retry_take", "delete_take", "get_desktop", "set_desktop_key",
                                               "search_history", "export_history", "get_history_retention",
                                               "set_history_retention", "get_vocabulary", "set_vocabulary",
                                               "get_preferences", "set_preferences", "list_microphones",
                                               "watch_microphones",
                                               "start_level_meter", "read_level", "stop_level_meter",
                                               "measure_hotwords", "set_show_live_text"}));
    for (const auto& c : t) {
        SCOPED_TRACE(c.name);
        // A new asynchronous command has to be added to this condition, or its kind will not
        // match.
        const bool async = c.name == "redeem_invite" || c.name == "get_credits" || c.name == "retry_take" ||
                           c.name == "export_history" || c.name == "set_history_retention";
        EXPECT_EQ(c.kind, async ? commands::Kind::Async : commands::Kind::Sync);
        EXPECT_TRUE(c.run);
    }
    std::vector<std::pair<std::string, commands::ArgType>> set_args;
    // Name and type are copied into pairs, which can be compared and printed as one list.
    for (const auto& a : t[1].args) set_args.emplace_back(a.name, a.type);
    EXPECT_EQ(set_args,
              (std::vector<std::pair<std::string, commands::ArgType>>{{"doubaoAppKey", commands::ArgType::String},
                                                                      {"doubaoAccessKey", commands::ArgType::String},
                                                                      {"arkApiKey", commands::ArgType::String},
                                                                      {"launchAtLogin", commands::ArgType::Boolean}}));
    ASSERT_EQ(t[6].args.size(), 1u);
    EXPECT_EQ(t[6].args[0].name, "code");
    // The positions are those of get_config, import_zshrc, get_stats, clear_history,
    // open_keyboard_settings and get_credits.
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u, 7u}) EXPECT_TRUE(t[i].args.empty()) << t[i].name;
    const auto& live_text = t.back();
    // Stops the test if another command has become the last one, before its arguments are read
    // below.
    ASSERT_EQ(live_text.name, "set_show_live_text");
    ASSERT_EQ(live_text.args.size(), 1u);
    EXPECT_EQ(live_text.args[0].name, "show");
    EXPECT_EQ(live_text.args[0].type, commands::ArgType::Boolean);
}

// The switch "说话时显示文字": on until switched off, kept in config.json beside the other settings.
TEST_F(Commands, LiveTextSwitchIsStoredAndRead) {
    const auto& t = dictova::test_support::command_table();
    const auto run = [&](const char* name, nlohmann::json args) -> voxlet_core::Result<commands::Json> {
        for (const auto& c : t)
            if (c.name == name) return c.run(args);
        return voxlet_core::Error("no such command");
    };
    auto read = run("get_config", nlohmann::json::object());
    ASSERT_TRUE(read) << read.error().message();
    // No config.json exists yet, so this is the default.
    EXPECT_EQ((*read)["show_live_text"], true);
    auto off = run("set_show_live_text", {{"show", false}});
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(*off, (commands::Json{{"show_live_text", false}}));
    // Just the setting that was changed is written; the others stay out of the file and keep their
    // defaults.
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"show_live_text\": false\n}");
    EXPECT_EQ((*run("get_config", nlohmann::json::object()))["show_live_text"], false);
    // A later save of the other settings keeps it.
    ASSERT_TRUE(commands::set_config(settings(), autostart, "", "", "", false));
    EXPECT_EQ((*run("get_config", nlohmann::json::object()))["show_live_text"], false);
}

TEST_F(Commands, SetConfigOnAFreshSystem) {
    auto r = commands::set_config(settings(), autostart, "", "", "", false);
    ASSERT_TRUE(r) << r.error().message();
    // With blank fields and nothing stored, no key counts as configured, and the save succeeds all
    // the same.
    EXPECT_EQ(*r, (MaskedConfig{kUnset, kUnset, kUnset, false}));
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": false\n}");
    // The log says whether each key field was filled in, without any part of its value.
    EXPECT_EQ(log.out(), std::vector<std::string>{
                             "[commands] set_config 被调用(app_key非空=false access_key非空=false ark_key非空=false "
                             "launch_at_login=false)"});
    EXPECT_FALSE(dictova::test_support::exists(autostart_entry()));

    ::setenv("DOUBAO_ACCESS_KEY", "env-access", 1);
    r = commands::set_config(settings(), autostart, "", "", "", false);
    // The environment now fills in for the key that is not stored, and the answer shows its
    // preview as if it were.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->doubao_access_key, (MaskedField{true, "env-…"}));
}

TEST_F(Commands, SetConfigKeepsBlankFieldsReplacesOthersAndFollowsLaunchAtLogin) {
    // This first save fills in all three keys and creates the autostart entry that the second one
    // has to remove.
    ASSERT_TRUE(commands::set_config(settings(), autostart, "app-key-1", "acc-key-1", "ark-key-1", true));
    // The program path is quoted in the entry, and --autostart tells the program how it was
    // started.
    EXPECT_NE(read_file(autostart_entry()).find("Exec=\"/opt/dictova/dictova\" --autostart\n"), std::string::npos);

    // One call covers three cases: "  " keeps the stored app key, "  new-access" replaces the
    // access key with its blanks in place, and "" keeps the ark key. Switching launch at login off
    // deletes the entry.
    auto r = commands::set_config(settings(), autostart, "  ", "  new-access", "", false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (MaskedConfig{{true, "app-…"}, {true, "  ne…"}, {true, "ark-…"}, false}));
    // A field made only of blanks is logged as empty, in line with its being ignored.
    EXPECT_EQ(log.out().back(),
              "[commands] set_config 被调用(app_key非空=false access_key非空=true ark_key非空=false "
              "launch_at_login=false)");
    EXPECT_EQ(keyring().get("doubao_access_key").value(), "  new-access");
    EXPECT_EQ(keyring().get("doubao_app_key").value(), "app-key-1");
    EXPECT_FALSE(dictova::test_support::exists(autostart_entry()));
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": false\n}");
    // Reading the settings gives the same previews that the save answered.
    EXPECT_EQ(commands::get_config(settings()), *r);
    EXPECT_EQ(log.out().back(), "[commands] get_config 被调用");
}

TEST_F(Commands, SetConfigKeepsTheTokenAndSucceedsWhenAutostartFails) {
    ASSERT_TRUE(keyring().set("invite_token", "tok-123"));
    // An ordinary file under the name of the autostart directory makes writing the entry fail,
    // whatever the user's rights.
    home.write(home.config_home / "autostart", "a file where the folder should be");
    auto r = commands::set_config(settings(), autostart, "", "", "", true);
    ASSERT_TRUE(r) << r.error().message();
    // The choice is reported and saved as the user made it although the entry could not be
    // written. The failure goes to the log and does not turn the command into an error.
    EXPECT_TRUE(r->launch_at_login);
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": true\n}");
    // Saving the three keys must not touch the invite token, which shares the keyring with them.
    EXPECT_EQ(keyring().get("invite_token").value(), "tok-123");
    EXPECT_EQ(log.err(), std::vector<std::string>{fmt::format(
                             "[commands] 同步开机自启状态失败(config.json 已保存,不受影响):创建自启动目录 {} 失败: "
                             "Not a directory (os error 20)",
                             (home.config_home / "autostart").string())});
}

TEST_F(Commands, AFailedSaveIsReportedAndLeavesAutostartAlone) {
    // The configuration root is a regular file in this test, so no directory can be created below
    // it and the save fails.
    home.write(home.root / "blocker", "");
    ::setenv("XDG_CONFIG_HOME", (home.root / "blocker").c_str(), 1);
    auto r = commands::set_config(settings(), autostart, "", "", "", true);
    ASSERT_FALSE(r);
    // The prefix names the operation, and the text behind it gives the full path and the system's
    // own reason.
    EXPECT_EQ(r.error().message(), fmt::format("保存配置失败:创建配置目录 {} 失败: Not a directory (os error 20)",
                                               (home.root / "blocker" / "com.corvane.dictova").string()));
    EXPECT_TRUE(log.err().empty()) << "the autostart entry was not attempted";
}

TEST_F(Commands, ImportZshrc) {
    auto missing = commands::import_zshrc(settings());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("导入 ~/.zshrc 失败:读取 {} 失败: No such file or directory (os error 2)",
                          (home.home / ".zshrc").string()));
    // A failed import must not leave a new settings file behind.
    EXPECT_FALSE(dictova::test_support::exists(home.config_json()));

    home.write(home.home / ".zshrc", "export PATH=/bin\nalias ll='ls -l'\n");
    auto none = commands::import_zshrc(settings());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (MaskedConfig{kUnset, kUnset, kUnset, false}));
    // A file without any of the keys is still a successful import. The settings are saved, and as
    // none has a value the result is an empty object.
    EXPECT_EQ(read_file(home.config_json()), "{}");
    EXPECT_EQ(log.out().back(), "[commands] 从 ~/.zshrc 找到 0 个目标密钥字段");

    ASSERT_TRUE(keyring().set("ark_api_key", "stored-ark"));
    // The three lines cover double quotes, single quotes and an empty value. The quotes are not
    // part of the key.
    home.write(home.home / ".zshrc",
               "export DOUBAO_APP_KEY=\"zsh-app-key\"\nexport DOUBAO_ACCESS_KEY='zsh-access'\nexport ARK_API_KEY=\n");
    auto found = commands::import_zshrc(settings());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (MaskedConfig{{true, "zsh-…"}, {true, "zsh-…"}, {true, "stor…"}, false}));
    // The empty ARK_API_KEY line counts as found, but its blank value goes on to keep the stored
    // key.
    EXPECT_EQ(log.out().back(), "[commands] 从 ~/.zshrc 找到 3 个目标密钥字段");
    EXPECT_EQ(keyring().get("doubao_access_key").value(), "zsh-access");
    EXPECT_EQ(keyring().get("ark_api_key").value(), "stored-ark") << "an empty import keeps the stored key";
}

TEST_F(Commands, GetStatsAndClearHistory) {
    auto empty = commands::to_json(commands::get_stats());
    // An empty history gives zeros and empty lists, not null, so the page needs no special case.
    EXPECT_EQ(empty.dump(),
              R"({"summary":{"total_count":0,"total_duration_ms":0,"total_chars":0},"points":[],"recent":[]})");
    EXPECT_EQ(log.out().back(), "[commands] get_stats 被调用,共 0 条记录");

    // Times run from 1 to 250 and durations from 10 to 2500 ms, with 2 characters each. The sum is
    // therefore 10 * 250 * 251 / 2 = 313750 ms, with 500 characters.
    for (std::uint64_t i = 1; i <= 250; ++i)
        ASSERT_TRUE(dictova::stats::append(Record{i, i * 10, 2, fmt::format("第{}", i)}));
    auto p = commands::get_stats();
    EXPECT_EQ(log.out().back(), "[commands] get_stats 被调用,共 250 条记录");
    EXPECT_EQ(p.summary, (dictova::stats::Summary{250, 10 * 250 * 251 / 2, 500}));
    EXPECT_TRUE(p.points.empty()) << "all older than the chart's days";
    // The list of recent records stops at 100, newest first: it runs from 250 down to 151. The
    // summary still counts all 250.
    ASSERT_EQ(p.recent.size(), 100u);
    EXPECT_EQ(p.recent.front(), (Record{250, 2500, 2, "第250"}));
    EXPECT_EQ(p.recent.back().ts, 151u);
    {
        // The points cover the chart's eight days back from now, in file order.
        auto& shared = dictova::stats::shared_index();
        // The index is shared by the whole process, so it is refreshed and read under its lock.
        // The braces end the lock before the commands below run.
        std::lock_guard lock(shared.lock);
        shared.index.refresh(home.history());
        // A present time of kChartSeconds + 200 puts the start of the window at 200. That second
        // is included, so records 200 to 250 make 51 points.
        auto windowed = commands::stats_payload(shared.index, commands::kChartSeconds + 200);
        ASSERT_EQ(windowed.points.size(), 51u);
        EXPECT_EQ(windowed.points.front().ts, 200u);
        EXPECT_EQ(windowed.summary.total_count, 250u);
    }

    ASSERT_TRUE(commands::clear_history());
    ASSERT_TRUE(dictova::stats::append(Record{5, 6, 1, "a"}));
    ASSERT_TRUE(dictova::stats::append(Record{9, 6, 1, "b", 830, true}));
    {
        auto& shared = dictova::stats::shared_index();
        std::lock_guard lock(shared.lock);
        shared.index.refresh(home.history());
        // The present time of 10 is smaller than the span of the chart, so the window would start
        // before zero. Both records must still be inside it.
        auto small = commands::to_json(commands::stats_payload(shared.index, 10));
        // The points follow the file, 5 before 9, while the recent list is turned round. The
        // members latency_ms and polished are left out of a record that has no value for them,
        // instead of being written as null or false.
        EXPECT_EQ(small.dump(),
                  R"({"summary":{"total_count":2,"total_duration_ms":12,"total_chars":2},)"
                  R"("points":[{"ts":5,"chars":1},{"ts":9,"chars":1,"latency_ms":830}],)"
                  R"("recent":[{"ts":9,"duration_ms":6,"chars":1,"text":"b","latency_ms":830,"polished":true},)"
                  R"({"ts":5,"duration_ms":6,"chars":1,"text":"a"}]})");
    }

    ASSERT_TRUE(commands::clear_history());
    // The second call finds no file to delete and must succeed as well.
    ASSERT_TRUE(commands::clear_history());
    EXPECT_EQ(log.out().back(), "[commands] clear_history 被调用");
    EXPECT_TRUE(commands::get_stats().points.empty());

    // A directory in place of the history file cannot be removed as a file, which makes the
    // deletion fail on purpose. The file has to be gone first, as it is after the calls above.
    std::filesystem::create_directories(home.history());
    auto r = commands::clear_history();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("清空历史失败:删除 {} 失败: Is a directory (os error 21)", home.history().string()));
}

TEST_F(Commands, TheTableSpeaksJson) {
    const auto& t = dictova::test_support::command_table();
    auto set = t[1].run(nlohmann::json{
        {"doubaoAppKey", "app-key-9"}, {"doubaoAccessKey", ""}, {"arkApiKey", ""}, {"launchAtLogin", false}});
    ASSERT_TRUE(set) << set.error().message();
    // Through the table the answer also carries the settings that set_config does not take as
    // arguments, so the page always gets the whole state.
    EXPECT_EQ(set->dump(), R"({"doubao_app_key":{"configured":true,"masked":"app-…"},)"
                           R"("doubao_access_key":{"configured":false,"masked":""},)"
                           R"("ark_api_key":{"configured":false,"masked":""},"launch_at_login":false,)"
                           R"("show_live_text":true,"hosted_base_url":""})");
    // An argument that is missing is an error, not a silent false, which would switch launch at
    // login off.
    auto no_launch = t[1].run(nlohmann::json{{"doubaoAppKey", "other"}, {"doubaoAccessKey", ""}, {"arkApiKey", ""}});
    ASSERT_FALSE(no_launch);
    EXPECT_EQ(no_launch.error().message(), "参数 launchAtLogin 缺失或类型不对");
    auto get = t[0].run(nlohmann::json::object());
    ASSERT_TRUE(get);
    // The refused call had sent "other" as the app key. The settings still equal the first answer,
    // so nothing is stored before all arguments have been checked.
    EXPECT_EQ(*get, *set);
    auto clear = t[4].run(nlohmann::json::object());
    ASSERT_TRUE(clear);
    // A command without a result answers with JSON null.
    EXPECT_TRUE(clear->is_null());

    const char* old_path = std::getenv("PATH");
    // PATH is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (home.root / "empty-bin").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    // PATH names a directory without programs, so no settings program can start. It is put back
    // right after the call, ahead of the checks, because a failed assertion would leave the test
    // at once.
    auto open = t[5].run(nlohmann::json::object());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().message().starts_with("打开系统键盘设置失败:")) << open.error().message();
    // The error names the program that was tried for the desktop in XDG_CURRENT_DESKTOP.
    EXPECT_NE(open.error().message().find("gnome-control-center"), std::string::npos);
}

namespace {

// The desktop's binding facility as the settings page reaches it; sway itself is driven in the
// sway session's end-to-end test.
class RecordingShortcuts final : public dictova::platform::DesktopShortcuts {
public:
    // Answers available(): when false, the desktop takes no bindings from programs at all. That is
    // a different case from refuses, where it takes them in general but turns down each request.
    bool takes_bindings = true;
    bool refuses = false;
    // Holds only the requests that were accepted, in the order they came.
    std::vector<std::string> calls;

    bool available() override { return takes_bindings; }
    std::string_view name() const override { return "test IPC"; }
    voxlet_core::Result<void> bind(const dictova::platform::Shortcut& s) override { return record("bind", s); }
    voxlet_core::Result<void> unbind(const dictova::platform::Shortcut& s) override { return record("unbind", s); }

private:
    // Shared by bind and unbind. The refusal comes before the entry is added, so a refused request
    // leaves no trace in calls. An accepted one reads like "bind Control_R /opt/dictova/dictova
    // --toggle release".
    voxlet_core::Result<void> record(const char* what, const dictova::platform::Shortcut& s) {
        if (refuses) return voxlet_core::Error("refused by the desktop");
        calls.push_back(fmt::format("{} {} {} {}{}", what, s.key, s.program, s.option, s.on_release ? " release" : ""));
        return voxlet_core::ok();
    }
};

}  // namespace

// Plasma takes no modifier on its own as a shortcut: the right Ctrl becomes F9 there.
TEST(DesktopKeyName, WhereNoLoneModifierBindsTheKeyIsF9) {
    struct Case {
        const char* key;
        bool lone_modifier_ok;
        const char* bound;
    };
    // Only a modifier is replaced, and only where it cannot be bound alone. F8 and Pause stay as
    // they are on such a desktop, and Control_R is kept where the desktop allows it.
    const Case cases[] = {{"Control_R", true, "Control_R"},  {"Control_R", false, "F9"}, {"Super_L", false, "F9"},
                          {"ISO_Level3_Shift", false, "F9"}, {"F8", false, "F8"},        {"Pause", false, "Pause"}};
    for (const auto& c : cases) {
        EXPECT_EQ(dictova::hotkey::bindable_key(c.key, c.lone_modifier_ok), c.bound) << c.key;
    }
}

TEST_F(Commands, TheDesktopBindsTheDictationKeyOnlyWithConsentAndKeepsTheChoice) {
    RecordingShortcuts desktop;
    dictova::hotkey::DesktopKey key(desktop, settings(), "/opt/dictova/dictova", "Control_R");
    dictova::platform::DesktopMethods methods;
    methods.session = "Wayland";
    methods.display = true;
    methods.gaps = {"something is missing"};
    dictova::platform::xdg::KeyboardSettingsOpener opener;
    commands::Context context{settings(), autostart, opener};
    // The context holds plain pointers to these local objects, so they must live as long as the
    // table that is made from it.
    context.desktop = &methods;
    context.desktop_key = &key;
    const auto table = commands::make_table(context);
    // Throws for an unknown name, so that a wrong name fails the test and is not mistaken for a
    // refusal by the command.
    auto run = [&](const std::string& name, nlohmann::json args) {
        for (const auto& c : table)
            if (c.name == name) return c.run(args);
        throw std::runtime_error("no command " + name);
    };

    // Nothing is bound at start without the user's word.
    key.restore();
    // restore() acts on a saved choice, and in a new home there is none.
    EXPECT_TRUE(desktop.calls.empty());
    auto shown = run("get_desktop", nlohmann::json::object());
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ((*shown)["session"], "Wayland");
    EXPECT_EQ((*shown)["gaps"], Json::array({"something is missing"}));
    // wanted is the user's saved choice and bound is the present state at the desktop; the two
    // part company when the program exits.
    EXPECT_EQ((*shown)["key"], (Json{{"available", true},
                                     {"facility", "test IPC"},
                                     {"name", "Control_R"},
                                     {"wanted", false},
                                     {"bound", false},
                                     {"hold", false}}));
    EXPECT_EQ((*shown)["toggle_command"], "/opt/dictova/dictova --toggle");

    // The switch binds, the watch hears of it, the choice is saved beside the other settings.
    auto bound = run("set_desktop_key", {{"bind", true}});
    ASSERT_TRUE(bound) << bound.error().message();
    // Exactly one request goes out, and it asks for the key's release and not its press.
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"bind Control_R /opt/dictova/dictova --toggle release"});
    EXPECT_TRUE((*bound)["key"]["bound"]);
    EXPECT_TRUE((*bound)["key"]["wanted"]);
    // The flag can be read without going through the command, which is how other code learns that
    // the key is bound.
    EXPECT_TRUE(key.bound_flag()->load());
    EXPECT_NE(read_file(home.config_json()).find("\"desktop_key_binding\": true"), std::string::npos);

    // Exit lets the key go but keeps the choice; the next start binds it again.
    key.release();
    EXPECT_FALSE(key.bound_flag()->load());
    // A second object over the same settings and desktop plays the next start of the program. All
    // it can know of the choice is what was saved.
    dictova::hotkey::DesktopKey next_start(desktop, settings(), "/opt/dictova/dictova", "Control_R");
    next_start.restore();
    EXPECT_TRUE(next_start.bound_flag()->load());
    // The calls so far are bind, unbind on release, and bind again on restore.
    EXPECT_EQ(desktop.calls.size(), 3u);
    EXPECT_EQ(desktop.calls[1], "unbind Control_R /opt/dictova/dictova --toggle release");
    next_start.release();

    // A desktop that refuses: nothing saved, the error reaches the page.
    ASSERT_TRUE(run("set_desktop_key", {{"bind", false}}));
    // Switching off writes false, so that the refused attempt below starts from a known saved
    // value.
    EXPECT_NE(read_file(home.config_json()).find("\"desktop_key_binding\": false"), std::string::npos);
    desktop.refuses = true;
    auto refused = run("set_desktop_key", {{"bind", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "绑定听写键失败:refused by the desktop");
    // The file still says false after the refusal, so the choice is saved only once the desktop
    // has accepted the key.
    EXPECT_NE(read_file(home.config_json()).find("\"desktop_key_binding\": false"), std::string::npos);

    // A desktop that takes no bindings from programs says so.
    desktop.refuses = false;
    // The desktop would accept a request again, so the error below can come only from available().
    desktop.takes_bindings = false;
    auto none = run("set_desktop_key", {{"bind", true}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "这个桌面不接受程序绑定按键,请在桌面的快捷键设置里绑定");

    // The command-line tool has no desktop to show.
    auto cli = dictova::test_support::command_table();
    // This table comes from the test support and was given no desktop. The command is still listed
    // there, but it must answer with an error.
    for (const auto& c : cli) {
        if (c.name == "get_desktop") {
            EXPECT_FALSE(c.run(nlohmann::json::object()));
        }
    }
}

namespace {

// The desktop's save dialog as the export command sees it: answers with a path or a cancel.
class ChosenPath final : public dictova::platform::SaveDialog {
public:
    // No value plays the user cancelling the dialog.
    std::optional<std::filesystem::path> answer;
    // One entry for each time the dialog opens, as "title | suggested name".
    std::vector<std::string> asked;
    std::optional<std::filesystem::path> choose(std::string_view title, std::string_view name) override {
        asked.push_back(fmt::format("{} | {}", title, name));
        return answer;
    }
};

}  // namespace

TEST_F(Commands, SearchExportAndRetentionOverAHistoryWithBadLines) {
    // The real time is needed because retention measures a record's age against the present clock.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::string text;
    // The ages are 40 days, 2 days and one minute, so a limit of 30 days or a range of 3 days
    // splits off just the first. The second text has quotes, a comma, a line break and an emoji,
    // which put the CSV quoting to the test.
    const std::vector<Record> records = {
        {now - 40 * 86400, 1000, 4, "很久以前的会议"},
        {now - 2 * 86400, 2000, 9, "他说:\"明天,开会\"\n🎉 Slides", 900, true},
        {now - 60, 3000, 5, "今天的会议"},
    };
    for (const auto& r : records) text += *dictova::stats::serialize_record(r) + "\nnot json\n";
    home.write(home.history(), text);
    const auto& t = dictova::test_support::command_table();
    const auto run = [&](const char* name, const nlohmann::json& args) {
        // The iterator is used without a check, so the name must be one that is in the table.
        const auto c = std::ranges::find(t, name, &commands::Command::name);
        return c->run(args);
    };

    auto found = run("search_history", {{"query", "会议"}});
    ASSERT_TRUE(found) << found.error().message();
    // The first and third texts contain 会议; the second has only 开会 and does not match. The newer
    // match comes first, and the null cursor says that there is no further page.
    EXPECT_EQ((*found)["total"], 2);
    EXPECT_EQ((*found)["results"][0]["text"], "今天的会议");
    EXPECT_TRUE((*found)["next_cursor"].is_null());
    auto bad = run("search_history", {{"query", "会议"}, {"from", "yesterday"}});
    ASSERT_FALSE(bad);
    // A date in words is refused with an error rather than ignored, which would quietly search the
    // whole history.
    EXPECT_EQ(bad.error().message(), "参数 from 应为不小于 0 的整数秒");

    ChosenPath dialog;
    const auto out = home.root / "导出.csv";
    dialog.answer = out;
    // An empty query matches everything, so the start time alone picks the records: of the three,
    // the one from 40 days ago falls out.
    auto exported = commands::export_to_chosen_file(dialog, {{"format", "csv"}, {"query", ""}, {"from", now - 3 * 86400}});
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->dump(), fmt::format(R"({{"path":"{}","count":2}})", out.string()));
    EXPECT_EQ(dialog.asked, std::vector<std::string>{"导出听写记录 | Dictova 听写记录.csv"});
    const auto csv = read_file(out);
    // The file starts with the UTF-8 byte order mark, ahead of the header row.
    EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFtime,ts,")) << csv;
    // Quotes inside the text are doubled and the whole field is quoted, while its comma and line
    // break stay as they are. The 900 and true in front are the record's latency and its polished
    // mark.
    EXPECT_NE(csv.find(",900,true,\"他说:\"\"明天,开会\"\"\n🎉 Slides\"\r\n"), std::string::npos) << csv;
    // The file holds what the user dictated, so only its owner may read or write it.
    EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    dialog.answer.reset();
    auto cancelled = commands::export_to_chosen_file(dialog, {{"format", "md"}});
    ASSERT_TRUE(cancelled);
    // A cancel is a success with a null answer, so the page has no error to show.
    EXPECT_TRUE(cancelled->is_null());
    // The folder does not exist, and the export reports that instead of creating it.
    dialog.answer = home.root / "missing-folder" / "x.jsonl";
    auto unwritable = commands::export_to_chosen_file(dialog, {{"format", "jsonl"}});
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().message().starts_with("导出失败:")) << unwritable.error().message();
    // The dialog would still answer with the unwritable path, yet the error is about the format:
    // that is checked before anything is written.
    auto wrong = commands::export_to_chosen_file(dialog, {{"format", "xlsx"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "导出格式应为 csv、jsonl 或 md");
    auto no_dialog = run("export_history", {{"format", "csv"}});
    ASSERT_FALSE(no_dialog) << "the command-line tool has no save dialog";

    // Retention: saved in config.json, older records go at once, the unreadable lines stay.
    EXPECT_EQ(run("get_history_retention", nlohmann::json::object())->dump(), R"({"keep_days":null})");
    auto kept = run("set_history_retention", {{"days", 30}});
    ASSERT_TRUE(kept) << kept.error().message();
    // Only the record from 40 days ago is past the limit, and the answer says at once how many
    // were removed.
    EXPECT_EQ(kept->dump(), R"({"keep_days":30,"removed":1})");
    EXPECT_EQ(run("get_history_retention", nlohmann::json::object())->dump(), R"({"keep_days":30})");
    EXPECT_EQ(dictova::stats::load().size(), 2u);
    EXPECT_NE(read_file(home.history()).find("not json"), std::string::npos);
    // A null lifts the limit and removes nothing; records already deleted do not come back.
    EXPECT_EQ(run("set_history_retention", {{"days", nullptr}})->dump(), R"({"keep_days":null,"removed":0})");
    EXPECT_FALSE(run("set_history_retention", {{"days", -3}}));
    // The refused negative number has not changed the saved setting.
    EXPECT_EQ(run("get_history_retention", nlohmann::json::object())->dump(), R"({"keep_days":null})");
}

TEST(Retention, DueAtStartAndAfterEachDayByTheWallClock) {
    constexpr std::uint64_t kAt = 1'715'760'000;
    constexpr std::uint64_t kDay = 86'400;
    struct Row {
        const char* name;
        std::optional<std::uint64_t> last;
        std::uint64_t now;
        bool due;
    };
    // A day counts from 86,400 seconds on: one second less is not due, exactly that many is. A
    // present time before the last run is due as well, since otherwise a clock set back would put
    // off the next run until it had caught up.
    const Row rows[] = {
        {"not run yet", std::nullopt, kAt, true},
        {"just ran", kAt, kAt, false},
        {"an hour later", kAt, kAt + 3600, false},
        {"a second short of a day", kAt, kAt + kDay - 1, false},
        {"a day later", kAt, kAt + kDay, true},
        {"after a week asleep", kAt, kAt + 7 * kDay, true},
        {"the clock set back", kAt, kAt - 60, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(commands::retention_due(row.last, row.now), row.due);
    }
}

TEST_F(Commands, RetentionKeptWhileRunningPrunesAtOnce) {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // One record is past the limit of 30 days and one is a minute old, so a single run has
    // something to remove and something to keep.
    home.write(home.history(), *dictova::stats::serialize_record(Record{now - 40 * 86'400, 1, 1, "旧"}) + "\n" +
                                   *dictova::stats::serialize_record(Record{now - 60, 1, 1, "新"}) + "\n");
    // The limit is saved before the task starts, because its first look at the settings decides
    // what is pruned in this test.
    ASSERT_TRUE(settings().update([](dictova::config::RawConfig& raw) { raw.history_keep_days = 30; }));
    boost::asio::io_context runtime;
    commands::keep_history_retained(runtime.get_executor(), settings());
    // poll() runs whatever is ready and returns without waiting for the timer, where run() would
    // block on it. The first pruning must therefore happen as soon as the task starts.
    runtime.poll();  // up to the wait for the next hour
    const auto left = dictova::stats::load();
    // Ends the test if the list is empty, so that front() below has an element to read.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().text, "新");
}
