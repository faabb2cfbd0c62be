// The real dictova program under the private X session: one instance per session, the launch at
// login, the statistics window on every other launch, and closing that hides it.

#include "gui_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using gui::sh;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kExe = DICTOVA_EXE;
const std::string kStats = "xdotool search --onlyvisible --name '^Dictova - 用量统计$'";
const std::string kAnyPageWindow = "xdotool search --name '^Dictova - '";

// A launch that must reach the running instance and end at once.
int launch_again(const std::string& args = "") {
    return WEXITSTATUS(std::system((kExe + " " + args + " >/dev/null 2>&1").c_str()));
}

TEST(AppStartTest, WithoutADesktopSessionItSaysWhatIsMissing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"env -u DISPLAY", "需要在 X11 桌面中运行"},
        {"env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "无法连接到 D-Bus 会话总线"},
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(env);
        const auto out = sh(env + " " + kExe + " 2>&1; echo \"status=$?\"");
        EXPECT_THAT(out, ::testing::HasSubstr(message));
        EXPECT_THAT(out, ::testing::HasSubstr("status=1"));
    }
}

// Root inside a user's desktop stops before it opens anything; root in a session of its own (this
// test's) starts, as every other test here shows.
TEST(AppStartTest, RootInAnotherUsersSessionSaysWhyAndStops) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string xauthority = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/user-xauthority";
    sh("touch " + xauthority + " && chown 65534 " + xauthority);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"env SUDO_UID=1000", "Dictova 不能以 root 身份在用户 1000 的桌面会话里运行(用 sudo 启动)"},
        {"env PKEXEC_UID=1001", "Dictova 不能以 root 身份在用户 1001 的桌面会话里运行(用 pkexec 启动)"},
        {"env XAUTHORITY=" + xauthority,
         "Dictova 不能以 root 身份在用户 65534 的桌面会话里运行(XAUTHORITY 属于该用户)"},
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(env);
        const auto out = sh(env + " " + kExe + " 2>&1; echo \"status=$?\"");
        EXPECT_THAT(out, ::testing::StartsWith(message));
        EXPECT_THAT(out, ::testing::HasSubstr("Start dictova as yourself"));
        EXPECT_THAT(out, ::testing::EndsWith("status=1"));
        // Nothing of the app started: no window, no instance on the bus.
        EXPECT_EQ(sh(kAnyPageWindow), "");
    }
    // Help and version need no session and say what the program is.
    EXPECT_THAT(sh("env SUDO_UID=1000 " + kExe + " --help"), ::testing::HasSubstr("全局语音听写"));
    EXPECT_THAT(sh(kExe + " --version"), ::testing::MatchesRegex("dictova [0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(AppStartTest, OneInstanceStatisticsOnLaunchNothingAtLoginCloseHides) {
    const std::string log = std::string(g_get_tmp_dir()) + "/dictova-app-test-" + std::to_string(getpid()) + ".log";
    GPid pid = 0;
    const std::string command = "exec " + kExe + " --autostart >" + log + " 2>&1";
    gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()),
                     nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
    struct Stop {
        GPid pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};

    // Started at login: the HUD panel exists (hidden), and no page window opens.
    ASSERT_TRUE(wait_until([] { return !sh("xdotool search --name '^Dictova HUD$'").empty(); })) << read_file(log);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sh(kAnyPageWindow), "");
    EXPECT_EQ(launch_again("--autostart"), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sh(kAnyPageWindow), "");

    // Launched again by the user: the running instance opens the statistics window.
    EXPECT_EQ(launch_again(), 0);
    ASSERT_TRUE(wait_until([&] { return !sh(kStats).empty(); }));
    const std::string window = sh(kStats);
    EXPECT_EQ(launch_again(), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sh(kStats), window);  // brought forward, not a second one

    // Closed by the window manager: hidden, not destroyed; the program keeps running.
    sh("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(wait_until([&] { return sh(kStats).empty(); })) << read_file(log);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(sh("xdotool search --name '^Dictova - 用量统计$'"), window);
    EXPECT_THAT(read_file(log), ::testing::HasSubstr("[stats] 关闭请求:隐藏窗口而非销毁"));

    EXPECT_EQ(launch_again(), 0);
    ASSERT_TRUE(wait_until([&] { return sh(kStats) == window; }));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
}

}  // namespace
