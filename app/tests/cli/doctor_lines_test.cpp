// Doctor's line on the input devices' watch for each state the survey can find, over stand-ins for
// the rest of the machine (the whole command runs against a real desktop in doctor_test.cpp; this
// machine has no input device to make the watch usable or refused there).

#include "cli/cli.hpp"
#include "support/empty_store.hpp"
#include "support/manual_audio_host.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

namespace dictova::cli {
namespace {

using namespace dictova::test_support;

class NoDisplay final : public platform::HotkeySourceFactory {
public:
    std::string_view name() const override { return "X11 键盘监听"; }
    std::string_view remedy() const override { return "connect a display"; }
    voxlet_core::Result<std::unique_ptr<platform::HotkeySource>> open(const platform::HotkeySourceOptions&) override {
        return voxlet_core::Error("no display");
    }
    bool usable() override { return false; }
};

class NoKeys final : public platform::KeySynthFactory {
public:
    const char* name() const override { return "none"; }
    voxlet_core::Result<std::unique_ptr<platform::KeySynth>> open() override { return voxlet_core::Error("none"); }
};

std::string line_of(const std::string& text, const std::string& item) {
    const auto at = text.find(item);
    if (at == std::string::npos) return {};
    const auto start = text.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// The machine but for what a test sets: no display, no key synthesis, no settings.
struct StandIns {
    TestHome home;
    EmptyStore store;
    const config::Settings settings{store};
    ManualAudioHost audio;
    NoDisplay hotkeys;
    NoKeys keys;
    const std::vector<commands::Command> commands{};

    std::string report(const platform::DesktopMethods& methods, const platform::InputDeviceSurvey& survey = {}) {
        return doctor(Machine{settings, store, audio, hotkeys, keys, commands, methods, nullptr, survey}).text;
    }
};

TEST(DoctorLines, TheInputDeviceWatchSaysWhatItNeedsAndWhatItMeans) {
    const std::string meaning = "你运行的任何程序都能读到键盘上的每一次按键";
    const std::string enable = "sudo usermod -aG input $USER,注销后重新登录";
    const struct Row {
        const char* name;
        platform::InputDeviceSurvey survey;
        std::string starts;
        std::vector<std::string> also;
    } rows[] = {
        {"off",
         {.wanted = false, .folder = "/dev/input"},
         "[正常] 输入设备监听:关闭。",
         {enable, "DICTOVA_INPUT_DEVICES=1", meaning}},
        {"on",
         {.wanted = true, .folder = "/dev/input", .keyboards = {"AT Translated Set 2 keyboard", "USB Keyboard"}},
         "[正常] 输入设备监听:已开启(DICTOVA_INPUT_DEVICES=1):直接读取键盘 AT Translated Set 2 keyboard、USB "
         "Keyboard,代替 X11 键盘监听",
         {"前台 App 也会收到", meaning}},
        {"not in the group",
         {.wanted = true, .folder = "/dev/input", .refused = 3},
         "[问题] 输入设备监听:已设置 DICTOVA_INPUT_DEVICES=1,但无权读取 /dev/input 下的键盘(当前用户不在 input 组),"
         "仍用 X11 键盘监听",
         {enable, meaning}},
        {"no keyboard",
         {.wanted = true, .folder = "/dev/input"},
         "[问题] 输入设备监听:已设置 DICTOVA_INPUT_DEVICES=1,但 /dev/input 下没有找到键盘,仍用 X11 键盘监听",
         {}},
    };
    StandIns machine;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto line = line_of(machine.report({}, row.survey), "输入设备监听:");
        EXPECT_TRUE(line.starts_with(row.starts)) << line;
        for (const auto& part : row.also) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    }
}

// Without any display nothing claims an X11 session or a pill that works.
TEST(DoctorLines, WithoutADisplayTheSessionAndThePillAreProblems) {
    StandIns machine;
    const auto report = machine.report(platform::DesktopMethods{});
    EXPECT_EQ(line_of(report, "会话:"), "[问题] 会话:没有图形会话(DISPLAY 与 WAYLAND_DISPLAY 都不可用)");
    EXPECT_EQ(line_of(report, "听写浮窗:"), "[问题] 听写浮窗:没有图形会话,无处显示");
    EXPECT_EQ(report.find("X11 窗口"), std::string::npos) << report;
}

}  // namespace
}  // namespace dictova::cli
