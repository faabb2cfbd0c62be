// `dictova-cli doctor` on a machine with the whole desktop (private Xvfb, Secret Service and
// PulseAudio pipe microphone), and on one with none of it.

#include "support/cli_process.hpp"
#include "support/dictation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace dictova::test_support;

namespace {

// Matches only at the start of a line, so a label quoted inside another line does not count. The
// rest of the line is free unless line_start itself ends in a newline, which then pins the whole
// line.
bool has_line(const std::string& text, const std::string& line_start) {
    return text.starts_with(line_start) || text.find("\n" + line_start) != std::string::npos;
}

}  // namespace

// Every listed item must be reported as working and the exit status must be 0, so a single problem
// that the doctor counts fails the test. The three keys are set to select direct mode and to have
// known values to search for.
TEST(Doctor, ReportsAWorkingDesktopWithSecretsMasked) {
    ScopedEnv env;
    env.set("DOUBAO_APP_KEY", "app-key-0123456789");
    env.set("DOUBAO_ACCESS_KEY", "access-key-0123456789");
    env.set("ARK_API_KEY", "ark-key-0123456789");
    const auto scratch = std::filesystem::temp_directory_path();
    const auto run = run_cli({"doctor"}, scratch);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Prefixes only: what follows, such as the display number or the device name, depends on the
    // machine.
    for (const char* line : {"[正常] 配置:直连模式(自己的密钥)", "[正常] 凭据存储:可以访问", "[正常] 麦克风:",
                             "[正常] 会话:X11", "[正常] 剪贴板:X11 CLIPBOARD", "[正常] 粘贴键:X11 XTest",
                             "[正常] X 显示:DISPLAY=", "[正常] 按键合成(XTest):可用", "[正常] 数据目录:"}) {
        EXPECT_TRUE(has_line(run.out, line)) << line << "\n" << run.out;
    }
    // The format line shows that the microphone was really queried, as it must match the rate,
    // channel count and sample type of the pipe source.
    EXPECT_NE(run.out.find("44100Hz / 1 声道 / I16"), std::string::npos) << run.out;
    // Masking keeps the first four characters, so app-key-0123456789 shows as app-… while the loop
    // below checks that no key appears in full.
    EXPECT_NE(run.out.find("app-…"), std::string::npos) << run.out;
    for (const char* secret : {"app-key-0123456789", "access-key-0123456789", "ark-key-0123456789"})
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
}

// The opposite machine: keys, displays and sound server are all taken away, and each gap must get
// its own line. The data directory needs none of them and still reports well, which shows that the
// doctor carries on after the earlier problems.
TEST(Doctor, NamesEveryMissingPieceWithoutCrashing) {
    TempHome home;
    for (const char* k :
         {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY", "DICTOVA_TOKEN", "DISPLAY", "WAYLAND_DISPLAY"})
        home.env().unset(k);
    // Unsetting the variable could still let the client find a daemon by its defaults, so it is
    // pointed at a socket path inside the fresh home where nothing listens.
    home.env().set("PULSE_SERVER", "unix:" + (home.dir() / "no-pulse").string());
    const auto run = run_cli({"doctor"}, home.dir());
    EXPECT_EQ(run.status, 1);
    for (const char* line : {"[问题] 配置:", "[问题] 凭据存储:", "[问题] 麦克风:", "[问题] X 显示:没有设置 DISPLAY",
                             "[问题] 剪贴板:", "[问题] 粘贴键:", "[问题] 缺少:没有图形会话",
                             "[问题] 按键合成(XTest):", "[正常] 数据目录:"}) {
        EXPECT_TRUE(has_line(run.out, line)) << line << "\n" << run.out;
    }
}

// The configuration line says why an endpoint is refused, and in hosted mode the token is not
// shown, not even its first characters.
TEST(Doctor, NamesAClearTextEndpointAndNeverShowsTheToken) {
    const struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string line;
    } rows[] = {
        {"hosted", {{"DICTOVA_TOKEN", "tok-secret-0123456789"}}, "[正常] 配置:托管模式(邀请令牌)"},
        {"hosted over clear text",
         {{"DICTOVA_TOKEN", "tok-secret-0123456789"}, {"DICTOVA_HOSTED_BASE_URL", "http://relay.example.com"}},
         "[问题] 配置:DICTOVA_HOSTED_BASE_URL 使用明文 http://,会泄露邀请令牌;只允许 https://(本机回环地址除外)"},
        {"direct over clear text",
         {{"DOUBAO_APP_KEY", "app-key-0123456789"},
          {"DOUBAO_ACCESS_KEY", "access-key-0123456789"},
          {"ARK_API_KEY", "ark-key-0123456789"},
          {"DICTOVA_ARK_ENDPOINT", "http://ark.example.com/api/v3/responses"}},
         "[问题] 配置:DICTOVA_ARK_ENDPOINT 使用明文 http://,会泄露密钥;只允许 https://(本机回环地址除外)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        // Clears what the surrounding environment may hold, so that the row alone decides between
        // hosted and direct mode.
        for (const char* k : {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY", "DICTOVA_TOKEN",
                              "DICTOVA_HOSTED_BASE_URL", "DICTOVA_ASR_ENDPOINT", "DICTOVA_ARK_ENDPOINT"})
            home.env().unset(k);
        for (const auto& [name, value] : row.env) home.env().set(name, value);
        const auto run = run_cli({"doctor"}, home.dir());
        EXPECT_TRUE(has_line(run.out, row.line)) << run.out;
        // Searches for the first four characters, not the whole token: a mask like the one used
        // for the app key would print tok-… and pass a search for the full value.
        EXPECT_EQ(run.out.find("tok-"), std::string::npos) << run.out;
    }
}

// DICTOVA_INPUT_DEVICES reaches the doctor: off unless it is 1, and asked for where this machine
// has no keyboard device to read (none here; on a machine that has them that row does not apply).
// What the line says in each state: doctor_lines_test.cpp.
TEST(Doctor, TheInputDeviceWatchIsOnlyAskedForByOne) {
    // Tests for the folder, not for a keyboard in it, so the last row is skipped wherever
    // /dev/input exists, even if it is empty.
    const bool devices_here = std::filesystem::exists("/dev/input");
    const struct Row {
        const char* value;  // null: unset
        std::string line;
        bool needs_no_devices;
    } rows[] = {
        {nullptr, "[正常] 输入设备监听:关闭。", false},
        {"0", "[正常] 输入设备监听:关闭。", false},
        {"1", "[问题] 输入设备监听:已设置 DICTOVA_INPUT_DEVICES=1,但 /dev/input 下没有找到键盘,仍用 X11 键盘监听",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.needs_no_devices && devices_here) continue;
        TempHome home;
        if (row.value) {
            home.env().set("DICTOVA_INPUT_DEVICES", row.value);
        } else {
            // A value inherited from the shell that started the tests would otherwise turn the
            // unset row into another case.
            home.env().unset("DICTOVA_INPUT_DEVICES");
        }
        const auto run = run_cli({"doctor"}, home.dir());
        EXPECT_TRUE(has_line(run.out, row.line)) << run.out;
    }
}

// The hosted service in use: where its address came from and whether it answers. Silence is a
// problem only when dictation goes through it.
TEST(Doctor, NamesTheHostedServiceAndWhetherItAnswers) {
    // One peer serves all the rows; it answers over TLS, and its address is known only once it
    // runs, which is why the table is built after it.
    dictova::peer::testing::PeerProcess peer{[] {
        dictova::peer::testing::PeerOptions o;
        o.tls = true;
        o.quiet = true;
        return o;
    }()};
    const std::string url = peer.http_url();
    // The rows cover both sources of the address. In the first, the stored address is expected
    // although the variable names another, so the stored one wins. Port 1 on the loopback address
    // stands for a service that does not answer. Most lines end in a newline to rule out extra
    // text; the last does not, since the cause of the failure follows it.
    const struct Row {
        const char* name;
        std::string stored, env, token;  // empty: none
        std::string line;
    } rows[] = {
        {"stored, answering", url, "https://127.0.0.1:1", "test-token",
         fmt::format("[正常] 托管服务:{}(设置的服务地址) 有应答\n", url)},
        {"stored, the token refused", url, "", "stale-token",
         fmt::format("[问题] 托管服务:{}(设置的服务地址) 有应答,但邀请令牌已失效,请重新兑换邀请码\n", url)},
        {"stored in clear text", "http://relay.example.com", "", "",
         "[问题] 托管服务:服务地址 使用明文 http://,会泄露邀请令牌;只允许 https://(本机回环地址除外)\n"},
        {"silent, direct mode", "", "https://127.0.0.1:1", "",
         "[正常] 托管服务:https://127.0.0.1:1(DICTOVA_HOSTED_BASE_URL) 无应答;直连模式不经过它,只影响检查更新\n"},
        {"silent, hosted mode", "", "https://127.0.0.1:1", "test-token",
         "[问题] 托管服务:https://127.0.0.1:1(DICTOVA_HOSTED_BASE_URL) 无应答:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        for (const char* k : {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY", "DICTOVA_TOKEN",
                              "DICTOVA_HOSTED_BASE_URL"})
            home.env().unset(k);
        // The peer's certificate comes from the test CA, which the child process has to be told to
        // accept; otherwise the rows with an answering peer would fail in the TLS handshake.
        home.env().set("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca);
        if (!row.env.empty()) home.env().set("DICTOVA_HOSTED_BASE_URL", row.env);
        if (!row.token.empty()) home.env().set("DICTOVA_TOKEN", row.token);
        if (!row.stored.empty()) {
            const auto dir = home.dir() / ".config" / "com.corvane.dictova";
            std::filesystem::create_directories(dir);
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the CLI starts and reads the file.
            std::ofstream(dir / "config.json") << nlohmann::json{{"hosted_base_url", row.stored}}.dump();
        }
        const auto run = run_cli({"doctor"}, home.dir());
        EXPECT_TRUE(has_line(run.out, row.line)) << run.out;
        EXPECT_EQ(run.out.find("test-token"), std::string::npos) << run.out;
    }
}
