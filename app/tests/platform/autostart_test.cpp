/*
 * Checks how the autostart entry is written, switched on and switched off. One test quotes
 * difficult paths and decodes the finished entry with GLib, so the expected text and its meaning
 * are checked separately. The other drives enable and disable against a temporary home, then
 * points the configuration folder at a plain file to force a failure.
 */
#include "platform/xdg/autostart.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

using dictova::platform::xdg::autostart_entry;
using dictova::platform::xdg::exec_argument;
using dictova::platform::xdg::XdgAutostart;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;

namespace {

// What a desktop reads back from the entry: GLib's key-file reader for the string escapes,
// field-code "%%", then its shell-style argument splitting for the quoting.
std::vector<std::string> argv_as_read_by_glib(const std::string& entry) {
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    // Unreadable text gives an empty list, which cannot match the two arguments the test expects.
    if (!g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(kf);
        return out;
    }
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    g_free(exec);
    g_key_file_free(kf);
    // Searching on from at + 1 steps over the percent sign that was kept, so "%%%%" becomes "%%"
    // and not "%".
    for (auto at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
    gchar** argv = nullptr;
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
    }
    return out;
}

}  // namespace

TEST(AutostartEntry, ExecQuotesEveryPathSoItReadsBackExactly) {
    struct Row {
        std::string path;
        std::string quoted;
    };
    // Backslashes are consumed twice, by the key file and then by the shell splitting. One
    // backslash in a path is therefore written as four: the key file leaves two, the shell one. A
    // newline needs just the key-file escape, a single backslash and n.
    const Row rows[] = {
        {"/usr/bin/dictova", R"("/usr/bin/dictova")"},
        {"/opt/my apps/dictova", R"("/opt/my apps/dictova")"},
        {"/opt/a\"b", R"("/opt/a\\"b")"},
        {"/opt/$HOME`x`", R"("/opt/\\$HOME\\`x\\`")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/dictova", R"("/opt/100%%/dictova")"},
        {"/opt/line\nbreak\ttab", R"("/opt/line\nbreak\ttab")"},
        {"/opt/词典/dictova;rm -rf ~ &", R"("/opt/词典/dictova;rm -rf ~ &")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(exec_argument(row.path), row.quoted);
        EXPECT_EQ(argv_as_read_by_glib(autostart_entry(row.path)), (std::vector<std::string>{row.path, "--autostart"}));
    }
}

TEST(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
    TestHome home;
    const auto entry = home.config_home / "autostart" / "com.corvane.dictova.desktop";
    XdgAutostart autostart("/opt/Dictova App/dictova");
    ASSERT_TRUE(autostart.disable()) << "nothing registered is no error";
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Dictova\n"
              "Exec=\"/opt/Dictova App/dictova\" --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(dictova::test_support::mode_of(entry), 0600u);
    ASSERT_TRUE(autostart.enable()) << "enabling twice";
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(dictova::test_support::exists(entry));
    // Nothing else may stay in the folder either, such as a leftover temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_home / "autostart"),
                            std::filesystem::directory_iterator()),
              0);

    // A folder cannot be created beneath a regular file, hence error 20. The same object reports
    // the new path, so the variable must be read after construction.
    home.write(home.root / "not-a-folder", "");
    ::setenv("XDG_CONFIG_HOME", (home.root / "not-a-folder").c_str(), 1);
    auto r = autostart.enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), fmt::format("创建自启动目录 {} 失败: Not a directory (os error 20)",
                                             (home.root / "not-a-folder" / "autostart").string()));
}
