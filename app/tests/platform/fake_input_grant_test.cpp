#include "platform/kde/fake_input.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dictova::platform::kde {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// KWin grants its fake input to the program a desktop entry names by absolute path; so must the
// check that tells the user whether Dictova has it.
TEST(KwinGrant, OnlyAnEntryNamingTheProgramByAbsolutePathWithTheInterfaceGrants) {
    const fs::path root = fs::temp_directory_path() / ("dictova-grant-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path program = root / "bin" / "dictova";
    write(program, "");
    fs::create_symlink(program, root / "bin" / "dictova-link");
    // GLib reads the XDG folders once, on first use: set before anything asks.
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);

    const std::string grants = "X-KDE-Wayland-Interfaces=org_kde_plasma_shell,org_kde_kwin_fake_input\n";
    write(root / "home/applications/relative.desktop", "[Desktop Entry]\nExec=dictova --toggle\n" + grants);
    write(root / "home/applications/other.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n" + grants);
    write(root / "home/applications/no-interface.desktop",
          "[Desktop Entry]\nExec=" + program.string() + "\nX-KDE-Wayland-Interfaces=org_kde_plasma_shell\n");
    // KWin splits the list at commas only: this is one unknown name to it.
    write(root / "home/applications/semicolons.desktop",
          "[Desktop Entry]\nExec=" + program.string() +
              "\nX-KDE-Wayland-Interfaces=org_kde_plasma_shell;org_kde_kwin_fake_input\n");
    EXPECT_EQ(kwin_grant(program, kFakeInputInterface), std::nullopt);

    const fs::path entry = root / "system/applications/vendor/dictova.desktop";
    write(entry, "[Desktop Entry]\nExec=\"" + (root / "bin" / "dictova-link").string() + "\" --autostart\n" + grants);
    EXPECT_EQ(kwin_grant(program, kFakeInputInterface), entry);
    EXPECT_EQ(kwin_grant(program, "org_kde_plasma_window_management"), std::nullopt);
    fs::remove_all(root);
}

// The run command's entry for a program built in a checkout at any path, spaces, shell and format
// characters and newlines included: read back exactly, so KWin (and this check) find the program.
TEST(KwinGrant, TheBuildEntryNamesAProgramAtAnyPath) {
    const char* source = std::getenv("DICTOVA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path root = fs::temp_directory_path() / ("dictova-build-entry-" + std::to_string(::getpid()));
    fs::remove_all(root);
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    // Where GLib looks, whichever test of this program asked it first.
    const fs::path applications = fs::path(g_get_user_data_dir()) / "applications";
    const char* odd[] = {"my builds", "a&b|c", "$HOME`x`", "quote\"and\\back", "50%", "line\nbreak"};
    for (const char* name : odd) {
        SCOPED_TRACE(name);
        const fs::path program = root / name / "dictova";
        write(program, "");
        const fs::path entry = applications / "com.corvane.dictova.build.desktop";
        const pid_t child = fork();
        if (child == 0) {
            const std::string script = std::string(source) + "/scripts/desktop-entry.sh";
            execlp("bash", "bash", script.c_str(), program.c_str(), entry.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(kwin_grant(program, kFakeInputInterface), entry);
        fs::remove_all(root / name);
        fs::remove(entry);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace dictova::platform::kde
