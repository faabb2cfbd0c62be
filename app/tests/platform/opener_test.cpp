// The keyboard settings are started for real: stand-in programs on a private PATH record how
// they were called.
#include "platform/opener.hpp"
#include "platform/xdg/keyboard_settings.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using dictova::platform::xdg::keyboard_settings_command;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;
namespace fs = std::filesystem;

namespace {

class FakePrograms {
public:
    // PATH is replaced, not extended, so a real settings program on the machine can't be found and
    // change the pick.
    explicit FakePrograms(const TestHome& home) : bin_(home.root / "bin"), log_(home.root / "called") {
        fs::create_directories(bin_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1);
    }
    ~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }

    void install(const std::string& name) const {
        const auto p = bin_ / name;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s' \"$0 $*\" > '" << log_.string() << ".tmp' && /bin/mv '"
                         << log_.string() << ".tmp' '" << log_.string() << "'\n";
        ::chmod(p.c_str(), 0755);
    }

    // What the started program was called with, once it has run.
    std::string called() const {
        // The started program runs on its own time, so this polls for the record, 500 times 10 ms,
        // about 5 s at most.
        for (int i = 0; i < 500 && !dictova::test_support::exists(log_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto s = read_file(log_);
        // The search goes backwards from the first space, so only the directory of the program is
        // cut and slashes in arguments stay: "/x/bin/prog a/b" becomes "prog a/b".
        auto slash = s.rfind('/', s.find(' '));
        return slash == std::string::npos ? s : s.substr(slash + 1);
    }

private:
    fs::path bin_, log_;
    std::string old_path_;
};

}  // namespace

TEST(KeyboardSettings, ThePickFollowsTheDesktopAndWhatIsInstalled) {
    using Argv = std::vector<std::string>;
    struct Row {
        const char* desktop;
        std::vector<std::string> installed;
        Argv want;
    };
    // With both programs installed, the desktop decides: GNOME gets gnome-control-center, KDE gets
    // systemsettings. Hyprland takes the one program that is installed, and with nothing installed
    // the answer is still gnome-control-center.
    const Row rows[] = {
        {"GNOME", {"gnome-control-center", "systemsettings"}, {"gnome-control-center", "keyboard"}},
        {"ubuntu:GNOME", {"gnome-control-center"}, {"gnome-control-center", "keyboard"}},
        {"KDE", {"gnome-control-center", "systemsettings"}, {"systemsettings", "kcm_keyboard"}},
        {"KDE", {"systemsettings5"}, {"systemsettings5", "kcm_keyboard"}},
        {"XFCE", {"xfce4-keyboard-settings"}, {"xfce4-keyboard-settings"}},
        {"X-Cinnamon", {"cinnamon-settings"}, {"cinnamon-settings", "keyboard"}},
        {"mate", {"mate-keyboard-properties"}, {"mate-keyboard-properties"}},
        {"LXQt", {"lxqt-config-input"}, {"lxqt-config-input"}},
        {"Hyprland", {"xfce4-keyboard-settings"}, {"xfce4-keyboard-settings"}},
        {"", {}, {"gnome-control-center", "keyboard"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.desktop);
        TestHome home;
        // Declared after home, so it is destroyed first and PATH is restored before home goes
        // away.
        FakePrograms programs(home);
        for (const auto& p : row.installed) programs.install(p);
        EXPECT_EQ(keyboard_settings_command(row.desktop), row.want);
    }
}

TEST(KeyboardSettings, OpenStartsTheProgramWithFixedArgumentsAndNoShell) {
    TestHome home;
    FakePrograms programs(home);
    programs.install("gnome-control-center");
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ASSERT_TRUE(dictova::platform::xdg::KeyboardSettingsOpener().open_keyboard_settings());
    EXPECT_EQ(programs.called(), "gnome-control-center keyboard");

    // With its only program gone from PATH, the same call must fail, and the error must name the
    // program that was wanted.
    fs::remove(home.root / "bin" / "gnome-control-center");
    auto r = dictova::platform::xdg::KeyboardSettingsOpener().open_keyboard_settings();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("gnome-control-center"), std::string::npos) << r.error().message();
    ::unsetenv("XDG_CURRENT_DESKTOP");
}
