// The real dictova program under the private X session: one instance per session, the launch at
// login, the statistics window on every other launch, closing that hides it, and the page windows'
// own process.

#include "gui_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The app started at login, with its log in `log`; ended when it goes out of scope.
struct RunningApp {
    std::string log = std::string(g_get_tmp_dir()) + "/dictova-app-test-" + std::to_string(getpid()) + ".log";
    GPid pid = 0;
    explicit RunningApp(const std::string& env = "") {
        const std::string command = "exec env " + env + " " + kExe + " --autostart >" + log + " 2>&1";
        gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()),
                         nullptr};
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr);
    }
    ~RunningApp() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;
};

// From /proc/PID/status: the parent's pid (0 when the process is gone or a zombie).
int parent_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int ppid = 0;
    bool zombie = false;
    while (std::getline(status, line)) {
        if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
        if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
    }
    return zombie ? 0 : ppid;
}

bool descends_from(int pid, int ancestor) {
    for (int p = parent_of(pid); p > 1; p = parent_of(p))
        if (p == ancestor) return true;
    return false;
}

std::vector<int> web_processes_below(int ancestor) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_file(entry.path() / "comm").starts_with("WebKit") && descends_from(std::stoi(name), ancestor))
            out.push_back(std::stoi(name));
    }
    return out;
}

TEST(AppStartTest, OneInstanceStatisticsOnLaunchNothingAtLoginCloseHides) {
    RunningApp app;
    const GPid pid = app.pid;
    const std::string& log = app.log;
    ASSERT_GT(pid, 0);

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

// The page windows live in a process of the app's own, which starts at an opening and ends once
// the closed pages are let go, taking every web process with it; the app itself never loads a GL
// driver nor starts a web process. A host that dies is replaced at the next opening.
TEST(AppStartTest, PageWindowsLiveInAProcessThatEndsWhenTheyAreLetGo) {
    RunningApp app("DICTOVA_PAGE_RELEASE_S=1");
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(wait_until([] { return !sh("xdotool search --name '^Dictova HUD$'").empty(); })) << read_file(app.log);
    const auto host_of_window = [&] {
        const std::string window = sh(kStats);
        return window.empty() ? 0 : std::stoi("0" + sh("xdotool getwindowpid " + window));
    };
    const auto open_stats = [&] {
        EXPECT_EQ(launch_again(), 0);
        EXPECT_TRUE(wait_until([&] { return host_of_window() != 0; })) << read_file(app.log);
        return host_of_window();
    };
    const auto app_maps = [&] { return read_file("/proc/" + std::to_string(app.pid) + "/maps"); };

    const int host = open_stats();
    ASSERT_NE(host, 0);
    EXPECT_NE(host, app.pid);
    EXPECT_EQ(parent_of(host), app.pid);
    EXPECT_EQ(read_file("/proc/" + std::to_string(host) + "/comm"), "dictova-pages\n");
    ASSERT_TRUE(wait_until([&] { return !web_processes_below(host).empty(); }));
    for (int p : web_processes_below(app.pid)) EXPECT_TRUE(descends_from(p, host)) << p;

    // Closed: let go a second later; the host and its web processes end, the app runs on.
    sh("xdotool windowactivate --sync " + sh(kStats) + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(wait_until([&] { return parent_of(host) == 0; })) << read_file(app.log);
    EXPECT_TRUE(wait_until([&] { return web_processes_below(app.pid).empty(); }));
    EXPECT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0);
    EXPECT_THAT(read_file(app.log), ::testing::HasSubstr("[shell] 页面窗口已关闭,释放网页进程"));
    for (const char* engine : {"libEGL_mesa", "_dri.so"})
        EXPECT_THAT(app_maps(), ::testing::Not(::testing::HasSubstr(engine)));

    // Opened again, by a new host; one that dies is replaced at the next opening.
    const int second = open_stats();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, host);
    kill(second, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return host_of_window() == 0 && parent_of(second) == 0; }));
    EXPECT_TRUE(wait_until([&] { return read_file(app.log).find("[shell] 页面进程意外结束") != std::string::npos; }));
    const int third = open_stats();
    EXPECT_NE(third, 0);
    EXPECT_NE(third, second);
    EXPECT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0);
    for (const char* engine : {"libEGL_mesa", "_dri.so"})
        EXPECT_THAT(app_maps(), ::testing::Not(::testing::HasSubstr(engine)));
}

}  // namespace
