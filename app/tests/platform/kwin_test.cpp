// KDE Plasma's fake input against a real compositor (headless KWin): the keys reach the focused
// native window as the keys asked for, and a program KWin has not granted the protocol is told so.

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "platform/kde/fake_input.hpp"
#include "support/x11_harness.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dictova::platform::kde {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dictova::test_support::Child;
using dictova::test_support::wait_until;

// Set in the copy of this program that no desktop entry names.
constexpr char kUngranted[] = "DICTOVA_KWIN_UNGRANTED";

// The entry a checkout's run command writes, here naming this test program.
std::optional<fs::path> grant_this_program() {
    const char* source = std::getenv("DICTOVA_SOURCE_DIR");
    if (!source) return std::nullopt;
    const fs::path program = fs::canonical("/proc/self/exe");
    const fs::path entry = fs::path(g_get_user_data_dir()) / "applications" / "com.corvane.dictova.build.desktop";
    if (dictova::test_support::run({"bash", std::string(source) + "/scripts/desktop-entry.sh", program, entry}) != 0)
        return std::nullopt;
    return kwin_grant(program, kFakeInputInterface);
}

// The paste target's text, as it answers "text".
std::optional<std::string> text_of(Child& target) {
    target.write("text\n");
    const auto size = target.read_line();
    if (!size) return std::nullopt;
    return target.read_bytes(std::stoul(*size));
}

TEST(KwinKeys, ChordsReachTheFocusedNativeWindowAsTheKeysAskedFor) {
    if (std::getenv(kUngranted)) GTEST_SKIP() << "the copy without the grant runs only its own case";
    ASSERT_TRUE(grant_this_program()) << "the build's desktop entry does not name this program";
    Child target({DICTOVA_PASTE_TARGET, "--wayland"}, {"GDK_BACKEND=wayland", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(target.read_line(60s), "ready 0");
    ASSERT_TRUE(wait_until([&] {
        target.write("active\n");
        return target.read_line() == "1";
    })) << "the text window never had the keyboard focus";
    const std::string clip = "剪贴板里的文字 text";
    target.write("copy " + std::to_string(clip.size()) + "\n" + clip);
    ASSERT_EQ(target.read_line(), "ok");

    FakeInputSynthFactory keys;
    struct Row {
        const char* name;
        std::optional<Key> held;
        Key key;
        std::string text;
    };
    // A key that stayed down would turn the plain v into a second paste.
    const Row rows[] = {
        {"Ctrl+V pastes", Key::Control, Key::V, clip},
        {"Shift+Insert pastes", Key::Shift, Key::Insert, clip},
        {"v alone types it", std::nullopt, Key::V, "v"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        target.write("clear\n");
        ASSERT_EQ(target.read_line(), "ok");
        auto synth = keys.open();
        ASSERT_TRUE(synth) << synth.error().chain();
        if (row.held) {
            ASSERT_TRUE((*synth)->press(*row.held));
        }
        ASSERT_TRUE((*synth)->click(row.key));
        if (row.held) {
            ASSERT_TRUE((*synth)->release(*row.held));
        }
        std::optional<std::string> text;
        wait_until([&] { return (text = text_of(target)) == row.text; }, 10s);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ((*synth)->focused_app().value_or(AppIdentity{}).shown(), "dictova_paste_target");
    }
}

// A build whose entry is missing or names another path: a clear refusal, at once.
TEST(KwinKeys, AProgramWithoutTheGrantIsToldSo) {
    if (std::getenv(kUngranted)) {
        alarm(60);  // a hang ends the copy, and so fails the case
        FakeInputSynthFactory keys;
        auto synth = keys.open();
        ASSERT_FALSE(synth);
        EXPECT_NE(synth.error().chain().find("桌面文件未授权"), std::string::npos) << synth.error().chain();
        return;
    }
    ASSERT_TRUE(grant_this_program());
    const fs::path folder = fs::temp_directory_path() / ("dictova-ungranted-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path copy = folder / "dictova";
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(kwin_grant(copy, kFakeInputInterface), std::nullopt);
    setenv(kUngranted, "1", 1);
    const int status = dictova::test_support::run({copy, "--gtest_filter=KwinKeys.AProgramWithoutTheGrantIsToldSo"});
    unsetenv(kUngranted);
    fs::remove_all(folder);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dictova::platform::kde
