// The choice between the input devices' watch and X11's: one runs, never both.

#include "platform/evdev/hotkey_source.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace dictova::platform::evdev {
namespace {

using dictova::test_support::LogCapture;

// A source that only carries a label, so that a test can tell which factory made it.
class NamedSource final : public HotkeySource {
public:
    explicit NamedSource(std::string keys) : keys_(std::move(keys)) {}
    // The same text whichever factory built the source, so the test compares watched_keys()
    // instead.
    std::string_view name() const override { return "X11 键盘监听"; }
    std::string watched_keys() const override { return keys_; }
    // Returns at once and never calls the callback.
    voxlet_core::Result<void> run(const std::function<void(const KeyReport&)>&) override { return voxlet_core::ok(); }

private:
    std::string keys_;
};

// Records how often it was opened; opens or fails as told.
class Factory final : public HotkeySourceFactory {
public:
    // The name ends up in the source's watched_keys() and in the error text; watch is what name()
    // returns and what the log lines show.
    Factory(std::string name, std::string watch, bool works)
        : name_(std::move(name)), watch_(std::move(watch)), works_(works) {}
    std::string_view name() const override { return watch_; }
    std::string_view remedy() const override { return "plug a keyboard in"; }
    voxlet_core::Result<std::unique_ptr<HotkeySource>> open(const HotkeySourceOptions&) override {
        // Counted before the outcome is decided, so a failed attempt counts too: the unusable row
        // expects 1.
        ++opened;
        if (!works_) return voxlet_core::Error::format("{} 下没有找到键盘", name_);
        return std::unique_ptr<HotkeySource>(std::make_unique<NamedSource>(name_));
    }
    bool usable() override { return works_; }
    int opened = 0;

private:
    std::string name_;
    std::string watch_;
    bool works_;
};

TEST(OptIn, OneWatchRunsTheDevicesOnlyWhenAskedAndUsable) {
    const struct Row {
        const char* name;
        bool wanted;
        bool devices_work;
        const char* runs;
        int devices_opened;
        // Whether the fallback to X11 must be logged, which is so only when the devices were asked
        // for and failed.
        bool told;
    } rows[] = {
        {"not asked", false, true, "xinput", 0, false},
        {"asked and usable", true, true, "devices", 1, false},
        {"asked, unusable", true, false, "xinput", 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so that the counts below cover this row alone.
        LogCapture log(false);
        Factory devices("devices", "输入设备键盘监听", row.devices_work), xinput("xinput", "X11 键盘监听", true);
        OptInHotkeySourceFactory chosen(row.wanted, devices, xinput);
        auto source = chosen.open({});
        ASSERT_TRUE(source);
        EXPECT_EQ((*source)->watched_keys(), row.runs);
        EXPECT_EQ(devices.opened, row.devices_opened);
        // Zero when the devices run, which shows that the X11 watch was not opened beside them.
        EXPECT_EQ(xinput.opened, std::string(row.runs) == "xinput" ? 1 : 0);
        EXPECT_EQ(log.count("已设置 DICTOVA_INPUT_DEVICES=1,但输入设备键盘监听用不了:devices 下没有找到键盘;"
                            "继续使用 X11 键盘监听"),
                  row.told ? 1 : 0);
        // The watch is set up again after a loss: the devices are tried again, said no twice.
        ASSERT_TRUE(chosen.open({}));
        // Doubling fits both cases: 1 becomes 2 where the devices are wanted, and 0 stays 0 where
        // they are not.
        EXPECT_EQ(devices.opened, 2 * row.devices_opened);
        EXPECT_EQ(log.count("输入设备键盘监听用不了"), row.told ? 1 : 0);
    }
}

// The whole value must match: "11" begins with the right character and is still a no.
TEST(OptIn, OnlyOneMeansYes) {
    EXPECT_TRUE(opted_in("1"));
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not let it be deduced.
    for (const char* no : {static_cast<const char*>(nullptr), "", "0", "no", "11"}) {
        EXPECT_FALSE(opted_in(no)) << (no ? no : "(unset)");
    }
}

}  // namespace
}  // namespace dictova::platform::evdev
