// GNOME custom shortcuts written through real GSettings into a real dconf, in a private D-Bus
// session with private XDG folders (tests/env/with-keyring.sh): the user's own settings are never
// touched.
#include "hotkey/desktop_key.hpp"
#include "hotkey/hotkey.hpp"
#include "platform/gnome/custom_shortcuts.hpp"
#include "support/keyring.hpp"
#include "support/test_home.hpp"
#include "voxlet_core/channel.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dictova::platform::gnome {
namespace {

using Strings = std::vector<std::string>;

constexpr char kList[] = "org.gnome.settings-daemon.plugins.media-keys";
constexpr char kEntry[] = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
const std::string kFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
const std::string kOurs = kFolder + "dictova-toggle/";
const std::string kUser0 = kFolder + "custom0/";
const std::string kUser1 = kFolder + "custom1/";

const Shortcut kToggle{.key = "F9", .program = "/opt/dictova/dictova", .option = "--toggle", .on_release = true};

struct Entry {
    std::string name, command, binding;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.name << " | " << e.command << " | " << e.binding << "}";
}

Strings list() {
    GSettings* s = g_settings_new(kList);
    gchar** paths = g_settings_get_strv(s, "custom-keybindings");
    Strings out;
    for (gchar** p = paths; *p; ++p) out.emplace_back(*p);
    g_strfreev(paths);
    g_object_unref(s);
    return out;
}

void set_list(const Strings& paths) {
    GSettings* s = g_settings_new(kList);
    std::vector<const gchar*> strv;
    for (const auto& p : paths) strv.push_back(p.c_str());
    strv.push_back(nullptr);
    ASSERT_TRUE(g_settings_set_strv(s, "custom-keybindings", strv.data()));
    g_settings_sync();
    g_object_unref(s);
}

Entry entry(const std::string& path) {
    GSettings* s = g_settings_new_with_path(kEntry, path.c_str());
    Entry e;
    for (auto [key, field] : {std::pair{"name", &e.name}, {"command", &e.command}, {"binding", &e.binding}}) {
        gchar* v = g_settings_get_string(s, key);
        *field = v;
        g_free(v);
    }
    g_object_unref(s);
    return e;
}

void set_entry(const std::string& path, const Entry& e) {
    GSettings* s = g_settings_new_with_path(kEntry, path.c_str());
    g_settings_set_string(s, "name", e.name.c_str());
    g_settings_set_string(s, "command", e.command.c_str());
    g_settings_set_string(s, "binding", e.binding.c_str());
    g_settings_sync();
    g_object_unref(s);
}

// What another process (GNOME's settings daemon) reads from dconf.
std::string read_elsewhere(const std::string& key) {
    gchar* out = nullptr;
    gint status = 0;
    const gchar* argv[] = {"gsettings", "get", kList, key.c_str(), nullptr};
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

const Entry kTerminal{"Terminal", "gnome-terminal", "<Super>t"};
const Entry kNotes{"Notes", "gedit '/home/u/my notes.txt'", "<Primary><Alt>n"};

class GnomeShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(runtime && std::string(runtime).find("/dictova-keyring.") != std::string::npos)
            << "run through tests/env/with-keyring.sh: this test rewrites GNOME's keyboard settings";
        ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_settings_backend_get_default()), "DConfSettingsBackend")
            << "GSettings without dconf (dconf-gsettings-backend)";
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
        // Two shortcuts of the user's own, and nothing of ours from an earlier case.
        set_entry(kUser0, kTerminal);
        set_entry(kUser1, kNotes);
        set_list({kUser0, kUser1});
        set_entry(kOurs, {});
    }

    CustomShortcuts gnome;
};

TEST_F(GnomeShortcuts, BindAddsOneEntryOfOursAndUnbindRemovesOnlyIt) {
    ASSERT_TRUE(gnome.available());
    ASSERT_TRUE(gnome.bind(kToggle)) << "first bind";
    EXPECT_EQ(list(), (Strings{kUser0, kUser1, kOurs}));
    EXPECT_EQ(entry(kOurs), (Entry{"Dictova:开始或结束听写", "'/opt/dictova/dictova' '--toggle'", "F9"}));
    // Already there before this call returned, for the daemon to read.
    EXPECT_NE(read_elsewhere("custom-keybindings").find("dictova-toggle"), std::string::npos);

    // Bound again (the next start, another key): still one entry, the new key.
    auto pause = kToggle;
    pause.key = "Pause";
    ASSERT_TRUE(gnome.bind(pause));
    EXPECT_EQ(list(), (Strings{kUser0, kUser1, kOurs}));
    EXPECT_EQ(entry(kOurs).binding, "Pause");

    // One the user added meanwhile stays, in its place.
    const std::string user2 = kFolder + "custom2/";
    set_list({kUser0, kOurs, kUser1, user2});
    ASSERT_TRUE(gnome.unbind(pause));
    EXPECT_EQ(list(), (Strings{kUser0, kUser1, user2}));
    EXPECT_EQ(entry(kOurs), Entry{});
    EXPECT_EQ(entry(kUser0), kTerminal);
    EXPECT_EQ(entry(kUser1), kNotes);
    EXPECT_EQ(read_elsewhere("custom-keybindings").find("dictova-toggle"), std::string::npos);

    // Unbinding what is not bound changes nothing.
    ASSERT_TRUE(gnome.unbind(pause));
    EXPECT_EQ(list(), (Strings{kUser0, kUser1, user2}));
}

// GNOME splits the command as a shell would: every path must come back whole.
TEST_F(GnomeShortcuts, TheCommandGivesBackTheProgramAndOptionWhateverThePath) {
    const char* programs[] = {
        "/home/u/My Apps/dictova",
        "/home/u/it's \"here\"/dictova",
        "/tmp/a;b $(rm -rf ~) `id` \\x/dictova",
        "/home/用户/听写/dictova",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        auto s = kToggle;
        s.program = program;
        ASSERT_TRUE(gnome.bind(s));
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(entry(kOurs).command.c_str(), &argc, &argv, nullptr));
        ASSERT_EQ(argc, 2);
        EXPECT_STREQ(argv[0], program);
        EXPECT_STREQ(argv[1], "--toggle");
        g_strfreev(argv);
    }
}

TEST_F(GnomeShortcuts, AModifierOnItsOwnOrAnUnknownKeyIsRefusedAndNothingWritten) {
    for (const char* key : {"Control_R", "Super_L", "ISO_Level3_Shift", "Caps_Lock", "NoSuchKey", ""}) {
        SCOPED_TRACE(key);
        auto s = kToggle;
        s.key = key;
        auto bound = gnome.bind(s);
        ASSERT_FALSE(bound);
        EXPECT_NE(bound.error().message().find("DICTOVA_HOTKEY"), std::string::npos) << bound.error().message();
    }
    EXPECT_EQ(list(), (Strings{kUser0, kUser1}));
    EXPECT_EQ(entry(kOurs), Entry{});
}

// dconf takes a write at once and commits it later: one it could not commit is still an error.
TEST(GnomeShortcutsWithoutDconf, ABindingNotSavedIsAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which reaches for the bus anew
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EXIT(
        {
            auto bound = CustomShortcuts().bind(kToggle);
            std::fprintf(stderr, "%s\n", bound ? "bound" : bound.error().message().c_str());
            std::_Exit(bound ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "没有保存");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

TEST(GnomeAccelerator, KeysymNamesBecomeAccelerators) {
    struct Case {
        const char* keysym;
        const char* accelerator;  // null: refused
    };
    const Case cases[] = {
        {"F9", "F9"},
        {"F12", "F12"},
        {"Pause", "Pause"},
        {"d", "d"},
        {"Scroll_Lock", "Scroll_Lock"},
        {"Control_R", nullptr},
        {"Shift_L", nullptr},
        {"Mode_switch", nullptr},
        {"Num_Lock", nullptr},
        {"f99", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        auto got = accelerator(c.keysym);
        if (c.accelerator) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.accelerator);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(GnomeSession, IsNamedInTheCurrentDesktopList) {
    struct Case {
        const char* desktop;
        bool gnome;
    };
    const Case cases[] = {{"GNOME", true},
                          {"ubuntu:GNOME", true},
                          {"GNOME-Classic:GNOME", true},
                          {"GNOME-Flashback", false},
                          {"KDE", false},
                          {"X-Cinnamon", false},
                          {"", false},
                          {"XGNOME:", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(gnome_desktop(c.desktop), c.gnome) << c.desktop;
    }
}

// The switch on the settings page over the real adapter: F9 for the right Ctrl; the entry goes at
// exit and comes back at the next start, and the user's stay throughout.
TEST_F(GnomeShortcuts, TheDictationKeyIsF9AndLivesAsLongAsDictova) {
    test_support::TestHome home;
    {
        hotkey::DesktopKey key(gnome, test_support::settings(), "/opt/dictova/dictova", "Control_R");
        auto status = key.set_wanted(true);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_TRUE(status->bound);
        EXPECT_EQ(status->key, "F9");
        EXPECT_EQ(entry(kOurs).binding, "F9");
        key.release();
        EXPECT_EQ(list(), (Strings{kUser0, kUser1}));
    }
    hotkey::DesktopKey next_start(gnome, test_support::settings(), "/opt/dictova/dictova", "Control_R");
    next_start.restore();
    EXPECT_EQ(list(), (Strings{kUser0, kUser1, kOurs}));
    next_start.release();
    EXPECT_EQ(list(), (Strings{kUser0, kUser1}));
}

// A run killed before it let go (a logout) left the entry; the switch is off by the next start.
TEST_F(GnomeShortcuts, AnEntryLeftBehindGoesAtTheNextStartWhenNotWanted) {
    test_support::TestHome home;
    ASSERT_TRUE(gnome.bind(kToggle));
    hotkey::DesktopKey key(gnome, test_support::settings(), "/opt/dictova/dictova", "Control_R");
    key.restore();
    EXPECT_FALSE(key.bound_flag()->load());
    EXPECT_EQ(list(), (Strings{kUser0, kUser1}));
    EXPECT_EQ(entry(kOurs), Entry{});
}

// What reaches the desktop, which answers as GNOME's adapter does.
class Watched final : public DesktopShortcuts {
public:
    explicit Watched(DesktopShortcuts& real) : real_(real) {}
    bool available() override { return real_.available(); }
    std::string_view name() const override { return real_.name(); }
    bool binds_lone_modifier() const override { return real_.binds_lone_modifier(); }
    bool binds_for_a_moment() const override { return real_.binds_for_a_moment(); }
    voxlet_core::Result<void> bind(const Shortcut& s) override { return record("bind " + s.key, real_.bind(s)); }
    voxlet_core::Result<void> unbind(const Shortcut& s) override { return record("unbind " + s.key, real_.unbind(s)); }
    Strings calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    voxlet_core::Result<void> record(std::string call, voxlet_core::Result<void> done) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        return done;
    }
    DesktopShortcuts& real_;
    std::mutex mu_;
    Strings calls_;
};

class NoKeyboard final : public hotkey::KeyWatch {
public:
    bool usable() override { return true; }
    voxlet_core::Result<void> spawn(voxlet_core::Sender<hotkey::HotkeyEvent>, hotkey::SessionFlag) override {
        return voxlet_core::ok();
    }
};

// A saved setting is no binding for one dictation: Esc is left to the keyboard watch.
TEST_F(GnomeShortcuts, EscIsNotBoundForADictation) {
    // Outlive the test: a binding thread, if one were started, would keep using them.
    static CustomShortcuts real;
    static Watched desktop(real);
    NoKeyboard keyboard;
    hotkey::RemoteTaps taps(keyboard);
    hotkey::EscapeBinding escape(taps, desktop, "/opt/dictova/dictova");
    auto [events, unused] = voxlet_core::channel<hotkey::HotkeyEvent>(4);
    ASSERT_TRUE(escape.spawn(events, std::make_shared<std::atomic<bool>>(true)));
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_EQ(list(), (Strings{kUser0, kUser1}));
}

}  // namespace
}  // namespace dictova::platform::gnome
