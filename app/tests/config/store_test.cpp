// config.json and the credential store together, against a real Secret Service (GNOME Keyring in
// a private D-Bus session, started by tests/env/with-keyring.sh).
#include "config/config.hpp"
#include "support/keyring.hpp"
#include "support/small_disk.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;
using dictova::config::RawConfig;
using dictova::test_support::keyring;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::settings;
using dictova::test_support::TestHome;

namespace {

// These tests drive settings(), or a Settings over a FailingLookup, and then look behind it: at
// the bytes of config.json, at the items in the keyring, or at the configuration load() builds
// from both and the environment. The keyring outlives a test, so the fixture empties these four
// accounts first, while TestHome is made anew for each test. Because the accounts and the process
// environment are shared, the tests must not run side by side against one keyring.
const char* const kAccounts[] = {"doubao_app_key", "doubao_access_key", "ark_api_key", "invite_token"};

class ConfigStore : public ::testing::Test {
protected:
    // Removing an account that holds nothing has to count as success, since that is how many tests
    // leave it. A failure here keeps the test body from running.
    void SetUp() override {
        for (const char* a : kAccounts) ASSERT_TRUE(keyring().remove(a)) << "Secret Service unreachable";
    }
    // Asks the keyring directly, not through Settings. A failed lookup comes back as nullopt, like
    // a missing item, but it also fails the test, so a check for nullopt cannot pass on an error.
    std::optional<std::string> item(const char* account) {
        auto v = keyring().get(account);
        EXPECT_TRUE(v) << v.error().chain();
        return v ? *v : std::nullopt;
    }
    TestHome home;
};

// Root passes every permission check; this drops that power from the calling thread while it
// lives, so a read-only folder is read-only for the test as it is for a user.
class WithoutDacOverride {
public:
    // If either system call fails, active_ stays false and the thread keeps the capabilities it
    // had. For an ordinary user the two bits are clear already and the lowering changes nothing.
    WithoutDacOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // capset replaces whole sets, so the new value starts as a copy of the current one. Only
        // effective bits are cleared; the permitted ones stay, and they are what allows the
        // destructor to raise the bits again.
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32 (1 and 2), so they lie in the first of the two
        // words: the mask clears bits 0x2 and 0x4.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutDacOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }

private:
    // Version 3 describes 64 capabilities in two 32-bit words, hence the arrays of two. Pid 0
    // means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Items of another program, made as a user would with secret-tool.
bool foreign_item(const std::string& account, const std::string& secret, const std::string& extra = "") {
    // The shell splits this line into words, so extra must be name and value pairs: "comment
    // from-a-script" adds an attribute called comment.
    const std::string cmd = "secret-tool store --label=x service com.corvane.dictova account " + account + " " + extra;
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return false;
    // secret-tool reads the secret from its standard input. No newline is sent, so the stored
    // value equals the string exactly.
    std::fwrite(secret.data(), 1, secret.size(), p);
    // pclose waits for the tool to exit, so the item exists by the time this returns true.
    return ::pclose(p) == 0;
}

// Every item with the app's service and this account, whoever made it.
int items_for(const std::string& account) {
    // The tool prints a header line starting with '[' for each item it finds, and those lines are
    // counted. No match gives 0; a command that could not be started gives -1, which no expected
    // count equals.
    const std::string cmd = "secret-tool search --all service com.corvane.dictova account " + account + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) n += line[0] == '[';
    ::pclose(p);
    return n;
}

// The real keyring, except that lookups of one account fail as a locked or broken keyring's do.
class FailingLookup final : public dictova::platform::CredentialStore {
public:
    // Only get() for this one account fails. Writes and removals for it still reach the real
    // keyring, so a mistaken deletion does happen and item() can see it.
    explicit FailingLookup(std::string account) : account_(std::move(account)) {}
    voxlet_core::Result<std::optional<std::string>> get(std::string_view account) override {
        if (account == account_) return voxlet_core::Error("Cannot get secret of a locked object");
        return keyring().get(account);
    }
    voxlet_core::Result<void> set(std::string_view account, std::string_view secret) override {
        return keyring().set(account, secret);
    }
    voxlet_core::Result<void> remove(std::string_view account) override { return keyring().remove(account); }

private:
    std::string account_;
};

// Sorted because a directory is listed in no fixed order. The tests compare the whole list, so a
// temporary file left behind by a failed save shows up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(ConfigStore, SecretsGoToTheStoreAndOnlyLaunchAtLoginToTheFile) {
    // The non-ASCII key and the one with outer spaces must come back unchanged: nothing on the way
    // may trim or re-encode a secret.
    RawConfig c{"app-键", " access ", "ark-key", true, "tok", {}};
    ASSERT_TRUE(settings().save(c));
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": true\n}");
    EXPECT_EQ(dictova::test_support::mode_of(home.config_json()), 0600u);
    EXPECT_EQ(item("doubao_app_key"), "app-键");
    EXPECT_EQ(item("doubao_access_key"), " access ");
    EXPECT_EQ(item("ark_api_key"), "ark-key");
    EXPECT_EQ(item("invite_token"), "tok");
    EXPECT_EQ(settings().read_raw(), c);
}

TEST_F(ConfigStore, ASavedKeyReplacesEveryItemAnotherToolStoredForIt) {
    struct Row {
        const char* name;
        std::string extra_attributes;
        bool through_update;
    };
    // With the extra attribute the foreign item still matches a lookup by service and account, yet
    // its attribute set is a different one. Writing the new value is then not enough: the old item
    // must be removed, or two would answer the same lookup.
    const Row rows[] = {
        {"same attributes, save", "", false},
        {"same attributes, update", "", true},
        {"an extra attribute, update", "comment from-a-script", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(foreign_item("doubao_app_key", "old-app", row.extra_attributes));
        ASSERT_TRUE(foreign_item("ark_api_key", "old-ark", row.extra_attributes));
        ASSERT_EQ(item("doubao_app_key"), "old-app") << "lookups find another tool's item";

        if (row.through_update) {
            ASSERT_TRUE(settings().update([](RawConfig& c) { c.doubao_app_key = "new-app"; }));
        } else {
            // save() takes the full state, so the unchanged Ark key has to be passed along: left
            // empty, it would be deleted. The update() above changes one field and carries the
            // rest over itself.
            ASSERT_TRUE(settings().save(RawConfig{"new-app", {}, "old-ark", {}, {}, {}}));
        }
        EXPECT_EQ(items_for("doubao_app_key"), 1) << "the other tool's item stayed beside the new one";
        EXPECT_EQ(item("doubao_app_key"), "new-app");
        EXPECT_EQ(items_for("ark_api_key"), 1);
        EXPECT_EQ(item("ark_api_key"), "old-ark");

        // Absent fields delete their items, whoever made them. It also leaves the keyring empty
        // for the next row.
        ASSERT_TRUE(settings().save(RawConfig{}));
        EXPECT_EQ(items_for("doubao_app_key"), 0);
        EXPECT_EQ(items_for("ark_api_key"), 0);
    }
}

// update() reads, applies the change and writes back. An unreadable key arrives as absent, and
// saving an absent field normally removes its item, so the write has to tell "could not read" from
// "not there".
TEST_F(ConfigStore, AFailedLookupNeverBecomesADeletion) {
    FailingLookup store("ark_api_key");
    const dictova::config::Settings flaky(store);
    ASSERT_TRUE(keyring().set("ark_api_key", "in-the-keyring"));
    ASSERT_TRUE(keyring().set("invite_token", "tok"));

    auto saved = flaky.update([](RawConfig& c) { c.launch_at_login = true; });
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(item("ark_api_key"), "in-the-keyring") << "an unreadable key was deleted";
    EXPECT_EQ(item("invite_token"), "tok");
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": true\n}");

    // An older file's copy that cannot be moved stays in the file.
    home.write(home.config_json(), R"({"ark_api_key": "file-ark", "launch_at_login": true})");
    // The lookup fails, so the file's copy might differ from the store's and neither may be
    // dropped. The keyring keeps "in-the-keyring", the file keeps "file-ark", and the unrelated
    // app key is still saved.
    ASSERT_TRUE(flaky.update([](RawConfig& c) { c.doubao_app_key = "app"; }));
    EXPECT_EQ(item("ark_api_key"), "in-the-keyring");
    EXPECT_EQ(item("doubao_app_key"), "app");
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"ark_api_key\": \"file-ark\",\n  \"launch_at_login\": true\n}");

    // A value the change itself sets is written as usual.
    ASSERT_TRUE(flaky.update([](RawConfig& c) { c.ark_api_key = "typed-in"; }));
    // Once the key is set on purpose, the old copy in the file is obsolete and goes away with the
    // same save.
    EXPECT_EQ(item("ark_api_key"), "typed-in");
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": true\n}");
}

TEST_F(ConfigStore, SavingAllAbsentWritesBracesRemovesItemsAndNarrowsPermissions) {
    // launch_at_login is false here, not absent: the save of an empty RawConfig below must drop
    // the field altogether, which "{}" proves.
    ASSERT_TRUE(settings().save(RawConfig{"a", "b", "c", false, "t", {}}));
    ::chmod(home.config_json().c_str(), 0644);
    ASSERT_TRUE(settings().save(RawConfig{}));
    EXPECT_EQ(read_file(home.config_json()), "{}");
    EXPECT_EQ(dictova::test_support::mode_of(home.config_json()), 0600u);
    for (const char* a : kAccounts) EXPECT_EQ(item(a), std::nullopt) << a;
    EXPECT_EQ(settings().read_raw(), RawConfig{});
}

TEST_F(ConfigStore, SecretsOfAnOlderFileAreUsedThenMovedToTheStore) {
    home.write(home.config_json(),
               R"({"doubao_app_key": "old-app", "ark_api_key": "file-ark", "launch_at_login": true})");
    // Only the Ark key is in both places; the app key exists in the file alone. One read therefore
    // covers both the precedence and the fallback.
    ASSERT_TRUE(keyring().set("ark_api_key", "store-ark"));

    auto raw = settings().read_raw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->doubao_app_key, "old-app");
    EXPECT_EQ(raw->ark_api_key, "store-ark") << "the store's item wins over the file";

    // Saving what was read is the whole migration: "old-app" moves to the keyring, "store-ark" is
    // written back, and the losing "file-ark" disappears with the rewritten file.
    ASSERT_TRUE(settings().save(*raw));
    EXPECT_EQ(read_file(home.config_json()), "{\n  \"launch_at_login\": true\n}");
    EXPECT_EQ(item("doubao_app_key"), "old-app");
    EXPECT_EQ(settings().read_raw(), raw);
}

TEST_F(ConfigStore, AnUnreadableFileIsLoggedWithoutItsContentAndCountsAsAbsent) {
    // The comma before the closing brace makes this invalid JSON, although both fields in front of
    // it look complete.
    home.write(home.config_json(), "{\"ark_api_key\": \"sk-very-secret\", \"launch_at_login\": true,}");
    ASSERT_TRUE(keyring().set("invite_token", "from-store"));
    LogCapture log{false};
    auto raw = settings().read_raw();
    ASSERT_TRUE(raw);
    // The file is dropped as a whole: neither the key nor launch_at_login is salvaged, while the
    // keyring's item is still used.
    EXPECT_EQ(*raw, (RawConfig{{}, {}, {}, {}, "from-store", {}}));
    ASSERT_EQ(log.err().size(), 1u);
    EXPECT_TRUE(log.err()[0].starts_with(
        fmt::format("[config] 解析 {} 失败,忽略此文件、回退环境变量:", home.config_json().string())))
        << log.err()[0];
    // A JSON parser's error text can quote the input near the fault, so the entire log is searched
    // for the key, not just the line checked above.
    EXPECT_EQ(log.all().find("sk-very"), std::string::npos) << log.all();
}

TEST_F(ConfigStore, AMissingFileIsSilentAndWithoutAnyFolderThereIsNothing) {
    LogCapture log{false};
    // A missing file gives an empty configuration; having no folder to look in gives nullopt, as
    // checked further down. Callers can tell the two apart.
    EXPECT_EQ(settings().read_raw(), RawConfig{});
    EXPECT_TRUE(log.all().empty());

    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(dictova::config::app_data_dir(), std::nullopt);
    EXPECT_EQ(settings().read_raw(), std::nullopt);
    auto r = settings().save(RawConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HOME 环境变量未设置,无法确定配置文件路径");

    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // ignored, as the base-directory rules say
    ::setenv("HOME", home.home.c_str(), 1);
    EXPECT_EQ(dictova::config::app_data_dir(), home.home / ".config" / "com.corvane.dictova");
}

TEST_F(ConfigStore, AFolderThatCannotBeCreatedIsReported) {
    // A regular file in the path makes creating the folder fail even for root, whom folder
    // permissions would not stop.
    home.write(home.root / "blocker", "a file where a folder should be");
    ::setenv("XDG_CONFIG_HOME", (home.root / "blocker").c_str(), 1);
    auto r = settings().save(RawConfig{{}, {}, {}, true, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("创建配置目录 {} 失败", (home.root / "blocker" / "com.corvane.dictova").string()));
}

TEST_F(ConfigStore, AnUnwritableFolderLeavesThePreviousFileIntact) {
    ASSERT_TRUE(settings().save(RawConfig{{}, {}, {}, true, {}, {}}));
    const auto before = read_file(home.config_json());
    ::chmod(home.data_dir.c_str(), 0500);
    voxlet_core::Result<void> r;
    {
        // The guard covers the save alone. The permissions are put back before the first
        // assertion, because a failing ASSERT leaves the test at once and the folder would stay
        // unwritable for the cleanup.
        WithoutDacOverride guard;
        r = settings().save(RawConfig{{}, {}, {}, false, {}, {}});
    }
    ::chmod(home.data_dir.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              fmt::format("创建/打开 {} 失败: Permission denied (os error 13)", home.config_json().string()));
    // config.json itself was still writable, so opening it in place would have succeeded. The
    // failure shows that a save needs to create a new entry in the folder, and that the old file
    // is untouched until then.
    EXPECT_EQ(read_file(home.config_json()), before);
    EXPECT_EQ(entries(home.data_dir), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStore, AFullDiskLeavesThePreviousFileIntact) {
    dictova::test_support::SmallDisk disk(home.data_dir);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why_not()
                     << "); the full disk is covered by the failing writer of core_fs_tests";

    // Saved after the mount, so the previous file lies on the small disk as well and the failing
    // save has something to lose.
    ASSERT_TRUE(settings().save(RawConfig{{}, {}, {}, true, {}, {}}));
    const auto before = read_file(home.config_json());
    ASSERT_TRUE(disk.fill());

    auto r = settings().save(RawConfig{{}, {}, {}, false, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              fmt::format("写入 {} 失败: No space left on device (os error 28)", home.config_json().string()));
    EXPECT_EQ(read_file(home.config_json()), before);
    // "filler" is what fill() left. Nothing else may remain: a half-written temporary file would
    // keep taking up space on a disk that is already full.
    EXPECT_EQ(entries(home.data_dir), (std::vector<std::string>{"config.json", "filler"}));
}

TEST_F(ConfigStore, ConcurrentUpdatesLoseNothing) {
    // A settings save racing an invite redemption, each counting in its own field: a save that
    // wrote back what it read before the other's save would lose a count.
    constexpr int kRounds = 15;
    // An absent field counts as 0, so the first round stores "1" and the fifteenth "15". With both
    // fields at 3, two overlapping updates that each wrote back their own reading would leave one
    // of them at 3, and its final count would fall short.
    auto count = [](std::optional<std::string>& field) { field = std::to_string(std::stoi(field.value_or("0")) + 1); };
    std::thread redeem([&] {
        // An ASSERT that fails here only ends this thread's function. The missing rounds then show
        // in the final count as well.
        for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(settings().update([&](RawConfig& c) { count(c.invite_token); }));
    });
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(settings().update([&](RawConfig& c) { count(c.ark_api_key); }));
    redeem.join();
    auto raw = settings().read_raw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->invite_token, std::to_string(kRounds));
    EXPECT_EQ(raw->ark_api_key, std::to_string(kRounds));
}

namespace {

using dictova::config::AppConfig;
using Env = std::vector<std::pair<const char*, std::string>>;

// The expected result in direct mode, with the built-in endpoints and model. The absent token
// (nullopt) is what marks the mode.
AppConfig direct(std::string app, std::string access, std::string ark,
                 std::string model = "doubao-seed-2-0-mini-260428", bool launch = false) {
    return {{std::move(app), std::move(access), "volc.seedasr.sauc.duration",
             "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async", std::nullopt},
            {std::move(ark), std::move(model), "https://ark.cn-beijing.volces.com/api/v3/responses",
             std::chrono::milliseconds(8000)},
            launch};
}

// In hosted mode one token serves both halves: it is the recognition token and the polish key. The
// speech keys are empty even if some are stored. Both bases come without a trailing slash, since
// the paths are appended as they are.
AppConfig hosted(const std::string& token, std::string base = "https://dictova.corvane.com",
                 std::string ws_base = "wss://dictova.corvane.com") {
    return {{"", "", "", ws_base + "/v1/asr", token},
            {token, "doubao-seed-2-0-mini-260428", base + "/v1/polish", std::chrono::milliseconds(15000), true},
            false};
}

}  // namespace

TEST_F(ConfigStore, ModeResolution) {
    struct Row {
        const char* name;
        RawConfig stored;
        Env env;
        std::optional<AppConfig> want;  // nullopt: the missing-configuration error
    };
    const Row rows[] = {
        {"three stored keys beat a stored token", {"app", "acc", "ark", {}, "tok"}, {}, direct("app", "acc", "ark")},
        {"keys from stored settings and environment mixed",
         {"app", {}, {}, {}, {}},
         {{"DOUBAO_ACCESS_KEY", "acc"}, {"ARK_API_KEY", "ark"}, {"DICTOVA_TOKEN", "tok"}},
         direct("app", "acc", "ark")},
        {"a blank stored value gives way to the environment",
         {"   ", "acc", "ark", {}, {}},
         {{"DOUBAO_APP_KEY", "env-app"}},
         direct("env-app", "acc", "ark")},
        {"surrounding spaces are kept", {" app ", "acc", "ark", {}, {}}, {}, direct(" app ", "acc", "ark")},
        {"two keys and a token: hosted", {"app", "acc", {}, {}, "tok"}, {}, hosted("tok")},
        {"two keys and no token", {"app", "acc", {}, {}, {}}, {}, std::nullopt},
        {"only launch_at_login", {{}, {}, {}, true, {}}, {}, std::nullopt},
        {"a token only in the environment", {}, {{"DICTOVA_TOKEN", "env-tok"}}, hosted("env-tok")},
        {"a blank environment token", {}, {{"DICTOVA_TOKEN", " "}}, std::nullopt},
        {"a key that is not UTF-8 is unset",
         {{}, "acc", "ark", {}, {}},
         {{"DOUBAO_APP_KEY", "\xff\xfe"}},
         std::nullopt},
        {"an empty model name", {"app", "acc", "ark", {}, {}}, {{"ARK_MODEL", ""}}, direct("app", "acc", "ark", "")},
        {"the model untrimmed",
         {"app", "acc", "ark", {}, {}},
         {{"ARK_MODEL", " m2 "}},
         direct("app", "acc", "ark", " m2 ")},
        {"launch_at_login from the file",
         {"app", "acc", "ark", true, {}},
         {},
         direct("app", "acc", "ark", "doubao-seed-2-0-mini-260428", true)},
        {"a self-hosted relay without TLS",
         {},
         {{"DICTOVA_TOKEN", "tok"}, {"DICTOVA_HOSTED_BASE_URL", "http://127.0.0.1:9/"}},
         hosted("tok", "http://127.0.0.1:9", "ws://127.0.0.1:9")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The environment belongs to the process, so a variable set by one row would still be
        // there for the next. The save below does the same for stored values, as it removes
        // whatever the row leaves empty.
        for (const char* name : dictova::test_support::kSettingsEnv) ::unsetenv(name);
        for (const auto& [name, value] : row.env) ::setenv(name, value.c_str(), 1);
        ASSERT_TRUE(settings().save(row.stored));
        auto got = settings().load();
        if (row.want) {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(*got, *row.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain(),
                      "缺少配置:要么在设置里填齐火山密钥(App Key/Access Key/Ark Key),要么输入邀请码");
        }
    }
}

TEST_F(ConfigStore, LoadWithAnUnreadableFileUsesTheStoreAndMasksItsDiagnostics) {
    ASSERT_TRUE(settings().save(RawConfig{"app-key-1", "access-key-1", "ark-key-1", true, "token-1", {}}));
    ::setenv("DICTOVA_ASR_ENDPOINT", "wss://127.0.0.1:1/asr", 1);
    ::setenv("DICTOVA_ARK_ENDPOINT", "https://127.0.0.1:1/ark", 1);
    // Overwrites the good file from the save above; the keys are unaffected, being in the keyring.
    home.write(home.config_json(), "{\"launch_at_login\": true,}");
    LogCapture log{false};
    auto got = settings().load();
    ASSERT_TRUE(got);
    // true was saved and the broken file says true as well, but an ignored file leaves the
    // default.
    EXPECT_FALSE(got->launch_at_login);
    EXPECT_EQ(got->asr.endpoint, "wss://127.0.0.1:1/asr");
    EXPECT_EQ(got->polish.endpoint, "https://127.0.0.1:1/ark");
    EXPECT_EQ(log.err().size(), 1u);

    const auto text = fmt::format("{:?}", *got);
    EXPECT_TRUE(text.starts_with("AppConfig { asr: AsrConfig {")) << text;
    EXPECT_NE(text.find(", polish: PolishConfig {"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(", launch_at_login: false }")) << text;
    // All three keys are stored, so this is direct mode and "token-1" should not be in the
    // configuration at all; the keys are there and must not appear in full.
    for (const char* secret : {"app-key-1", "access-key-1", "ark-key-1", "token-1"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST_F(ConfigStore, InviteTokenPrefersANonBlankStoredValue) {
    ::setenv("DICTOVA_TOKEN", "env-token", 1);
    EXPECT_EQ(settings().invite_token(), "env-token");
    ASSERT_TRUE(keyring().set("invite_token", "   "));
    // A blank item counts as not stored, so the environment still answers. Blankness is only a
    // test, though: " stored " below comes back with its spaces.
    EXPECT_EQ(settings().invite_token(), "env-token");
    ASSERT_TRUE(keyring().set("invite_token", " stored "));
    EXPECT_EQ(settings().invite_token(), " stored ");
    ::unsetenv("DICTOVA_TOKEN");
    ASSERT_TRUE(keyring().remove("invite_token"));
    EXPECT_EQ(settings().invite_token(), std::nullopt);
}

TEST_F(ConfigStore, ImportReadsZshrcUnderHome) {
    auto missing = dictova::config::import_from_zshrc();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              fmt::format("读取 {} 失败: No such file or directory (os error 2)", (home.home / ".zshrc").string()));
    home.write(home.home / ".zshrc", "export ARK_API_KEY=\"k\"\n");
    auto found = dictova::config::import_from_zshrc();
    ASSERT_TRUE(found);
    // The shell's quotes are not part of the value.
    EXPECT_EQ(*found, (std::map<std::string, std::string>{{"ARK_API_KEY", "k"}}));
    ::unsetenv("HOME");
    // Without HOME the path cannot even be formed, so this is an error of its own and not the "No
    // such file" one above.
    auto no_home = dictova::config::import_from_zshrc();
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message(), "HOME 环境变量未设置,无法定位 ~/.zshrc");
}
