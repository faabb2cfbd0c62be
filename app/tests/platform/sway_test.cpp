// The data-control clipboard and the virtual keyboard against a real compositor (headless sway),
// whatever other programs on it do: owners that stall or flood, readers that never read, busy windows.

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "platform/wlroots/clipboard.hpp"
#include "platform/wlroots/key_synth.hpp"
#include "platform/wlroots/sway_ipc.hpp"
#include "support/log_capture.hpp"
#include "support/x11_harness.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace dictova::platform::wlroots {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dictova::test_support::Child;

constexpr char kText[] = "剪贴板里原来的文字 text";

bool has(const ClipboardSnapshot& snap, std::string_view type) {
    return snap.clipboard && std::any_of(snap.clipboard->begin(), snap.clipboard->end(),
                                         [&](const ClipboardItem& i) { return i.target == type; });
}

TEST(WaylandClipboard, ASnapshotKeepsWithinItsBudgetAndTheTextFirst) {
    struct Row {
        const char* name;
        std::vector<std::string> offers;
        SnapshotLimits limits;
        std::vector<std::string> kept;      // besides the text
        std::vector<std::string> left_out;  // once one type does not fit, the text alone is kept
    };
    const Row rows[] = {
        {"everything fits", {"big:100000", "slow:50"}, {}, {"application/x-big-1", "application/x-slow-2"}, {}},
        {"twenty types that never answer", std::vector<std::string>(20, "stall"), {}, {},
         {"application/x-stall-1", "application/x-stall-20"}},
        {"four types past the byte budget", {"big:3000000", "big:3000000", "big:3000000", "big:3000000"},
         {.bytes = 4u << 20, .time = 10s}, {},
         {"application/x-big-1", "application/x-big-2", "application/x-big-3", "application/x-big-4"}},
        {"one slow type", {"slow:3000", "big:1000"}, {}, {}, {"application/x-slow-1", "application/x-big-2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv{DICTOVA_WL_CLIPBOARD_OWNER, kText};
        argv.insert(argv.end(), row.offers.begin(), row.offers.end());
        Child owner(argv);
        ASSERT_EQ(owner.read_line(20s), "ready");
        dictova::test_support::LogCapture log(false);

        DataControlClipboard clipboard(row.limits);
        const auto begun = Clock::now();
        auto snapped = std::async(std::launch::async, [&] { return clipboard.snapshot(); });
        ASSERT_EQ(snapped.wait_for(30s), std::future_status::ready) << "the snapshot still reads after 30 s";
        const auto snap = snapped.get();
        // The budget and what one read in flight may add to it.
        EXPECT_LT(Clock::now() - begun, row.limits.time + 1500ms);
        ASSERT_TRUE(snap.clipboard) << snap.clipboard_missing;
        EXPECT_EQ(snap.clipboard_text(), kText);
        for (const auto& type : row.kept) EXPECT_TRUE(has(snap, type)) << type;
        for (const auto& type : row.left_out) EXPECT_FALSE(has(snap, type)) << type;
        EXPECT_EQ(log.count("[clipboard] 旧剪贴板内容没能完整保存("), row.left_out.empty() ? 0u : 1u);
        if (!row.left_out.empty()) {
            EXPECT_EQ(log.count("只保存其中的文本"), 1u);
        }
    }
}

std::size_t entries(const char* folder) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ec), {}));
}

// While our text is the clipboard, a client that asks for it again and again and never reads pins
// neither threads nor descriptors here: answers are written as the pipes take them, and dropped
// when their reader is late.
TEST(WaylandClipboard, ReadersThatNeverReadHoldNothingForLong) {
    DataControlClipboard clipboard;
    const std::string text(1 << 20, 'a');  // more than a pipe holds
    ASSERT_TRUE(clipboard.write_text(text));
    const auto threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
    Child hoarder({DICTOVA_WL_CLIPBOARD_OWNER, "--hoard", "200"});
    ASSERT_EQ(hoarder.read_line(20s), "asked 200");
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(entries("/proc/self/task"), threads + 5);
    EXPECT_LT(entries("/proc/self/fd"), fds + 40);
    // Once the readers' time is up, their pipes are closed.
    const auto deadline = Clock::now() + 15s;
    while (entries("/proc/self/fd") > fds + 2 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_LE(entries("/proc/self/fd"), fds + 2);
    // And the clipboard still answers.
    auto again = clipboard.read_text();
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->size(), text.size());
}

// The compositor's process: the peer of a connection to the session's Wayland socket.
pid_t compositor_pid() {
    std::string path = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "wayland-0";
    if (path.front() != '/') path = std::string(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "") + "/" + path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool found = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (fd >= 0) close(fd);
    return found ? peer.pid : -1;
}

// The compositor stalls: a job waiting behind one stuck in a round trip outlives its caller's
// patience. Once the caller has been told it failed, the job is dropped unrun (it would write a
// clipboard nobody asked for any more, through what the caller held), and later jobs still run.
TEST(WaylandClipboard, AJobWhoseCallerGaveUpIsNeverRun) {
    DataControlClipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("before"));
    const pid_t sway = compositor_pid();
    ASSERT_GT(sway, 0);
    ASSERT_EQ(kill(sway, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{sway};

    // The first write holds the connection's thread in a round trip; the second queues behind it.
    auto first = std::async(std::launch::async, [&] { return clipboard.write_text("first"); });
    std::this_thread::sleep_for(500ms);
    auto stale = std::async(std::launch::async, [&] { return clipboard.write_text("stale"); });
    EXPECT_FALSE(first.get()) << "the write went through a stopped compositor";
    EXPECT_FALSE(stale.get()) << "the write went through a stopped compositor";
    ASSERT_EQ(kill(sway, SIGCONT), 0);

    // The first had begun and completes; the one whose caller left never runs.
    auto now = clipboard.read_text();
    ASSERT_TRUE(now) << now.error().chain();
    EXPECT_EQ(*now, "first");
    ASSERT_TRUE(clipboard.write_text("later"));
    now = clipboard.read_text();
    ASSERT_TRUE(now) << now.error().chain();
    EXPECT_EQ(*now, "later");
}

// Windows that retitle themselves by the thousand between two pastes: the virtual keyboard's
// connection hears of each (its window list), and must keep reading them, or the compositor drops it.
TEST(WaylandKeys, TheVirtualKeyboardOutlivesABusyWindowList) {
    dictova::test_support::LogCapture log(false);
    VirtualKeyboardSynthFactory keys;
    ASSERT_TRUE(keys.open());
    Child busy({DICTOVA_PASTE_TARGET, "--wayland"}, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(busy.read_line(60s));
    busy.write("retitle 50000\n");
    ASSERT_EQ(busy.read_line(120s), "ok");
    std::this_thread::sleep_for(1s);

    auto synth = keys.open();
    ASSERT_TRUE(synth);
    const auto pressed = (*synth)->click(Key::Shift);
    EXPECT_TRUE(pressed) << pressed.error().chain();
    EXPECT_EQ(log.count("[inject] Wayland 虚拟键盘已就绪"), 1u) << "the keyboard had to be made again";
    EXPECT_EQ((*synth)->focused_app().value_or(AppIdentity{}).shown(), "dictova_paste_target");
}

std::string binding_mode() {
    std::array<char, 256> out{};
    FILE* p = popen("swaymsg -t get_binding_state", "r");
    const std::size_t n = p ? std::fread(out.data(), 1, out.size() - 1, p) : 0;
    if (p) pclose(p);
    return std::string(out.data(), n);
}

// A dictation that ends while the user is in another mode (sway's resize mode, whose way out is
// Esc): Dictova's Esc goes from the default mode, and the mode's own Esc still works.
TEST(SwayShortcutsOnSway, EscUnboundWhereItWasBoundAndTheUsersLeftAlone) {
    SwayShortcuts sway;
    ASSERT_TRUE(sway.available());
    const Shortcut escape{"Escape", "/bin/true", "--cancel", false};
    ASSERT_TRUE(sway.bind(escape));
    ASSERT_EQ(dictova::test_support::run({"swaymsg", "-q", "mode", "resize"}), 0);
    auto unbound = sway.unbind(escape);
    ASSERT_TRUE(unbound) << unbound.error().chain();
    EXPECT_NE(binding_mode().find("resize"), std::string::npos) << "the user's mode was left";
    // The user's Esc in that mode: back to the default mode.
    ASSERT_EQ(dictova::test_support::run({DICTOVA_WL_KEYS, "Escape"}), 0);
    for (int i = 0; i < 50 && binding_mode().find("default") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(binding_mode().find("default"), std::string::npos) << binding_mode();
}

}  // namespace
}  // namespace dictova::platform::wlroots
