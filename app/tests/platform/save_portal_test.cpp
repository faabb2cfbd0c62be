// The file-chooser portal's save dialog over a private session bus, this test standing in for the
// portal; another program on the bus tries to answer in its place.

#include "platform/xdg/save_portal.hpp"
#include "support/bus_service.hpp"
#include "support/log_capture.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace dictova::platform::xdg {
namespace {

constexpr char kIntrospection[] = R"(<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

// What the portal was asked, and where it promised to answer.
struct Asked {
    // Guards the strings below: on_call fills them on another thread, while the test thread sleeps
    // between its looks at them.
    std::mutex lock;
    // An empty handle means that no request is waiting to be answered.
    std::string title, current_name, handle;
};

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* asked = static_cast<Asked*>(data);
    const char* title = nullptr;
    GVariant* options = nullptr;
    // The title is borrowed from params, but options comes back as a new reference, which is
    // released at the end.
    g_variant_get(params, "(&s&s@a{sv})", nullptr, &title, &options);
    const char* token = "";
    const char* name = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "current_name", "&s", &name);
    // The request path is built from the caller's unique bus name without its colon and with dots
    // replaced: ":1.42" with token "t" gives ".../request/1_42/t".
    std::string who = sender + 1;
    for (char& c : who)
        if (c == '.') c = '_';
    {
        // The reply is sent with the lock still held, so wait_for_handle can't hand out the path,
        // and the test can't emit a Response, before the method call has been answered.
        std::lock_guard guard(asked->lock);
        asked->title = title;
        asked->current_name = name;
        asked->handle = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", asked->handle.c_str()));
    }
    g_variant_unref(options);
}

// Returns a path that no portal row expects, so an answer that came from the fallback shows at
// once.
class RecordingFallback final : public SaveDialog {
public:
    int calls = 0;
    std::optional<std::filesystem::path> choose(std::string_view, std::string_view) override {
        ++calls;
        return std::filesystem::path("/from/the/fallback.csv");
    }
};

// Builds the body of a Response signal. Without a uri the results dictionary stays empty, as for a
// cancelled dialog.
GVariant* response(guint32 code, const char* uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (uri) {
        const char* uris[] = {uri, nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    }
    return g_variant_new("(ua{sv})", code, &results);
}

std::string wait_for_handle(Asked& asked) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(asked.lock);
            // Taking the handle also empties it, so the next row waits for its own request instead
            // of answering the previous one.
            if (!asked.handle.empty()) return std::exchange(asked.handle, {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty string tells the caller that no request arrived within 10 s.
    return {};
}

}  // namespace

TEST(SavePortal, TheAnswerComesFromThePortalAloneAndCancelIsNothing) {
    Asked asked;
    test_support::BusService portal("org.freedesktop.portal.Desktop",
                                    {{"/org/freedesktop/portal/desktop", kIntrospection}}, on_call, &asked);
    test_support::BusService impostor("org.example.Impostor", {}, nullptr, nullptr);
    ASSERT_TRUE(portal.ready());
    test_support::LogCapture log(false);
    RecordingFallback fallback;
    PortalSaveDialog dialog(fallback);

    struct Row {
        const char* name;
        guint32 code;
        const char* uri;
        std::optional<std::filesystem::path> want;
    };
    // The first uri is percent-encoded UTF-8: %E6%96%87%E6%A1%A3 must come back as 文档. Codes 1 and
    // 2 both have to end as nullopt.
    const Row rows[] = {
        {"chosen", 0, "file:///home/u/%E6%96%87%E6%A1%A3/x.csv", "/home/u/文档/x.csv"},
        {"cancelled", 1, nullptr, std::nullopt},
        {"ended otherwise", 2, nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // choose() does not return until it has an answer, so it runs on a second thread while
        // this one plays the portal.
        auto chosen = std::async(std::launch::async, [&] { return dialog.choose("导出听写记录", "Dictova 听写记录.csv"); });
        const auto handle = wait_for_handle(asked);
        ASSERT_FALSE(handle.empty());
        // Someone else answering on the same path is not listened to.
        impostor.emit(handle.c_str(), "org.freedesktop.portal.Request", "Response",
                      response(0, "file:///tmp/somewhere-else.csv"));
        // Gives the impostor's signal time to arrive first. If it were accepted, the result would
        // be /tmp/somewhere-else.csv and match no row.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        portal.emit(handle.c_str(), "org.freedesktop.portal.Request", "Response", response(row.code, row.uri));
        ASSERT_EQ(chosen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(chosen.get(), row.want);
    }
    // These are the values of the last request. The zero fallback calls also show that cancelling
    // does not open a second dialog.
    std::lock_guard guard(asked.lock);
    EXPECT_EQ(asked.title, "导出听写记录");
    EXPECT_EQ(asked.current_name, "Dictova 听写记录.csv");
    EXPECT_EQ(fallback.calls, 0);
}

// No portal service is started here, so the fallback must be asked exactly once and its path
// returned unchanged.
TEST(SavePortal, WithoutAPortalTheFallbackAsks) {
    test_support::LogCapture log(false);
    RecordingFallback fallback;
    PortalSaveDialog dialog(fallback);
    EXPECT_EQ(dialog.choose("导出听写记录", "x.md"), std::filesystem::path("/from/the/fallback.csv"));
    EXPECT_EQ(fallback.calls, 1);
    EXPECT_EQ(log.count("[export] 桌面没有文件选择门户,改用 GTK 的保存对话框"), 1);
}

}  // namespace dictova::platform::xdg
