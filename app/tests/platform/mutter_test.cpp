// GNOME's remote-desktop keys against the real compositor (headless mutter): chords reach a native
// Wayland window, and a session mutter has closed is replaced before the next chord.

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "platform/gnome/remote_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/x11_harness.hpp"

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dictova::platform::gnome {
namespace {

using namespace std::chrono_literals;
using dictova::test_support::Child;
using dictova::test_support::wait_until;

constexpr char kClipboard[] = "剪贴板里的文字 text";

// The text window, native to the compositor.
class Target {
public:
    Target() : child_({DICTOVA_PASTE_TARGET, "--wayland"}, {"GDK_BACKEND=wayland", "ASAN_OPTIONS=detect_leaks=0"}) {}
    bool ready() { return child_.read_line(60s).value_or("").starts_with("ready"); }
    std::optional<std::string> ask(const std::string& command) {
        child_.write(command + "\n");
        return child_.read_line(20s);
    }
    std::string text() {
        const auto size = ask("text");
        if (!size || size->empty() || size->front() == '-') return "<no answer>";
        return child_.read_bytes(std::stoul(*size), 20s).value_or("<no answer>");
    }
    bool copy(const std::string& bytes) {
        child_.write("copy " + std::to_string(bytes.size()) + "\n" + bytes);
        return child_.read_line(20s) == "ok";
    }
    // The only window of the session has the keyboard once a keyboard exists (a session makes one).
    bool focused() {
        return wait_until([&] { return ask("active") == "1"; }, 20s);
    }

private:
    Child child_;
};

struct Chord {
    const char* name;
    std::optional<Key> held;
    Key key;
    std::string typed;
};

voxlet_core::Result<void> send(KeySynthFactory& keys, const Chord& chord) {
    auto synth = keys.open();
    if (!synth) return std::move(synth).error();
    if (chord.held)
        if (auto r = (*synth)->press(*chord.held); !r) return r;
    if (auto r = (*synth)->click(chord.key); !r) return r;
    if (chord.held) return (*synth)->release(*chord.held);
    return voxlet_core::ok();
}

// What the window holds once `chord` has had its time to arrive.
std::string after(Target& target, KeySynthFactory& keys, const Chord& chord) {
    if (target.ask("clear") != "ok") return "<not cleared>";
    if (auto sent = send(keys, chord); !sent) return "<not sent: " + sent.error().chain() + ">";
    wait_until([&] { return target.text() == chord.typed; }, 10s);
    return target.text();
}

TEST(MutterKeys, ChordsReachTheFocusedWindow) {
    RemoteDesktopSynthFactory keys;
    ASSERT_TRUE(keys.open());
    Target target;
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(target.focused()) << "the text window never had the keyboard focus";
    ASSERT_TRUE(target.copy(kClipboard));

    const Chord chords[] = {
        {"Ctrl+V pastes", {Key::Control}, Key::V, kClipboard},
        {"Shift+Insert pastes", {Key::Shift}, Key::Insert, kClipboard},
        {"V alone types a v", std::nullopt, Key::V, "v"},
        {"Shift+V types a V", {Key::Shift}, Key::V, "V"},
    };
    for (const auto& chord : chords) {
        SCOPED_TRACE(chord.name);
        EXPECT_EQ(after(target, keys, chord), chord.typed);
    }
}

// The session's object path, from the line that announced it.
std::string session_path(const test_support::LogCapture& log) {
    constexpr std::string_view kPrefix = "/org/gnome/Mutter/RemoteDesktop/Session/";
    for (const auto& line : log.lines()) {
        const auto at = line.find(kPrefix);
        if (line.find("会话已就绪") == std::string::npos || at == std::string::npos) continue;
        const auto end = line.find(')', at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return {};
}

// Mutter closes the session (here at its own client's request; otherwise from the shell): the next
// paste makes a new session, whose keyboard is new too, and its chord lands whole.
TEST(MutterKeys, AChordAfterTheSessionWasClosedLands) {
    test_support::LogCapture log(false);
    RemoteDesktopSynthFactory keys;
    ASSERT_TRUE(keys.open());
    Target target;
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(target.focused());
    ASSERT_TRUE(target.copy(kClipboard));
    const Chord paste{"Ctrl+V", {Key::Control}, Key::V, kClipboard};
    ASSERT_EQ(after(target, keys, paste), kClipboard);

    const std::string path = session_path(log);
    ASSERT_FALSE(path.empty()) << log.all();
    // The process's one session-bus connection: the one the session belongs to.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    GVariant* stopped = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path.c_str(),
                                                    "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    ASSERT_NE(stopped, nullptr) << error->message;
    g_variant_unref(stopped);
    // The signal reaches the factory on the main context of the thread that opened it: this one.
    ASSERT_TRUE(wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return log.count("[inject] GNOME 远程桌面会话已关闭(" + path + ")") == 1;
    })) << log.all();

    EXPECT_EQ(after(target, keys, paste), kClipboard);
    EXPECT_EQ(log.count("[inject] GNOME 远程桌面会话已就绪"), 2u) << log.all();
}

}  // namespace
}  // namespace dictova::platform::gnome
