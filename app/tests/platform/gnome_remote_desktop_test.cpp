// GNOME's remote-desktop paste over a private session bus, this test standing in for mutter's
// service (the real one stops a session only for its own client or for the shell).

#include "platform/gnome/remote_desktop.hpp"
#include "support/bus_service.hpp"
#include "support/log_capture.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace dictova::platform::gnome {
namespace {

constexpr char kIntrospection[] = R"(<node><interface name="org.gnome.Mutter.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="out"/></method>
</interface></node>)";
constexpr char kSessionIntrospection[] = R"(<node><interface name="org.gnome.Mutter.RemoteDesktop.Session">
  <method name="Start"/><method name="Stop"/>
  <method name="NotifyKeyboardKeysym"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
</interface></node>)";
constexpr char kSessionPath[] = "/org/gnome/Mutter/RemoteDesktop/Session/s";

std::atomic<int> sessions{0};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string_view(method) == "CreateSession") {
        const std::string path = kSessionPath + std::to_string(++sessions);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// A session the user ends from the shell is closed by the compositor: the next paste makes a new
// one at once instead of failing first on the closed one.
TEST(GnomeRemoteDesktop, ASessionClosedFromOutsideIsReplacedBeforeTheNextPaste) {
    test_support::BusService service("org.gnome.Mutter.RemoteDesktop",
                                     {{"/org/gnome/Mutter/RemoteDesktop", kIntrospection},
                                      {std::string(kSessionPath) + "1", kSessionIntrospection},
                                      {std::string(kSessionPath) + "2", kSessionIntrospection}},
                                     on_call, nullptr);
    ASSERT_TRUE(service.ready());
    test_support::LogCapture log(false);
    RemoteDesktopSynthFactory factory;
    ASSERT_TRUE(factory.open());
    ASSERT_TRUE(factory.open());
    EXPECT_EQ(sessions, 1) << "one session serves every paste";

    service.emit((std::string(kSessionPath) + "1").c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Closed",
                 nullptr);
    // The signal reaches the factory on the main context of the thread that opened it: this one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.count("[inject] GNOME 远程桌面会话已关闭") == 0 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(log.count("[inject] GNOME 远程桌面会话已关闭(/org/gnome/Mutter/RemoteDesktop/Session/s1)"), 1u);
    ASSERT_TRUE(factory.open());
    EXPECT_EQ(sessions, 2);
}

}  // namespace
}  // namespace dictova::platform::gnome
