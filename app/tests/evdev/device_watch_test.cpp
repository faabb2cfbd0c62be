// The watch's loop over real descriptors. There are no input devices here: pipes and FIFOs carry
// raw input_event records in their place, and their end of file stands in for an unplugged
// keyboard (a device's read fails with ENODEV then; both drop the keyboard).

#include "platform/evdev/hotkey_source.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace dictova::platform::evdev {
namespace {

using Kind = KeyReport::Kind;
using namespace std::chrono_literals;
using dictova::test_support::LogCapture;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
        fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() { close_write(); }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

void send(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    ASSERT_EQ(::write(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
}
void press(int fd, std::uint16_t code, std::int32_t value = 1) {
    send(fd, EV_KEY, code, value);
    send(fd, EV_SYN, SYN_REPORT, 0);
}

// A watch running on its own thread, as the hotkey thread runs it.
class Running {
public:
    explicit Running(WatchSetup setup) {
        HotkeySourceOptions options;
        options.session_active = session;
        options.wake_fd = wake;
        options.stopping = [this] { return stopping.load(); };
        source = watch_keyboards(std::move(setup), options);
        ended = std::async(std::launch::async, [this] {
            return source->run([this](const KeyReport& r) {
                std::lock_guard lock(mu);
                reports.push_back(r);
                cv.notify_all();
            });
        });
    }
    ~Running() {
        if (ended.valid()) (void)stop();
        ::close(wake);
    }

    void poke() const {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    voxlet_core::Result<void> stop() {
        stopping = true;
        poke();
        return ended.get();
    }
    // The reports once there are `n` (fewer after a while: the test fails on them).
    std::vector<KeyReport> wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return reports.size() >= n; });
        return reports;
    }
    bool ended_within(std::chrono::milliseconds d) { return ended.wait_for(d) == std::future_status::ready; }

    std::shared_ptr<std::atomic<bool>> session = std::make_shared<std::atomic<bool>>(false);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> stopping{false};
    std::unique_ptr<HotkeySource> source;
    std::future<voxlet_core::Result<void>> ended;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<KeyReport> reports;
};

std::vector<Kind> kinds(const std::vector<KeyReport>& reports) {
    std::vector<Kind> k;
    for (const auto& r : reports) k.push_back(r.kind);
    return k;
}

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "dictova-input-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

DictationKey right_ctrl() { return {"Control_R", KEY_RIGHTCTRL}; }

TEST(DeviceWatch, ReportsKeysFromEveryKeyboardUntilStopped) {
    Pipe a, b;
    std::vector<Keyboard> keyboards;
    keyboards.emplace_back(a.read, "/dev/input/event3", "keyboard A");
    keyboards.emplace_back(b.read, "/dev/input/event9", "keyboard B");
    Running watch({std::move(keyboards), right_ctrl(), {}});
    EXPECT_EQ(watch.source->watched_keys(),
              "Control_R(97) / Esc(1),键盘:keyboard A(/dev/input/event3)、keyboard B(/dev/input/event9)");

    press(a.write, KEY_RIGHTCTRL, 1);
    press(a.write, KEY_RIGHTCTRL, 2);
    press(a.write, KEY_RIGHTCTRL, 0);
    ASSERT_EQ(kinds(watch.wait_for(2)), (std::vector{Kind::DictationDown, Kind::DictationUp}));

    // Esc counts in a session only; the session flag is read at the press. The key press after
    // the first Esc shows that Esc was read before the session began.
    press(b.write, KEY_ESC);
    press(b.write, KEY_RIGHTCTRL, 1);
    ASSERT_EQ(watch.wait_for(3).size(), 3U);
    watch.session->store(true);
    watch.poke();  // a wake-up alone does not end the watch
    press(b.write, KEY_ESC);
    // An event written in two pieces is still one event.
    input_event e{};
    e.type = EV_KEY;
    e.code = KEY_RIGHTCTRL;
    e.value = 0;
    const auto* bytes = reinterpret_cast<const char*>(&e);
    ASSERT_EQ(::write(b.write, bytes, 10), 10);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(b.write, bytes + 10, sizeof e - 10), static_cast<ssize_t>(sizeof e - 10));
    EXPECT_EQ(kinds(watch.wait_for(5)), (std::vector{Kind::DictationDown, Kind::DictationUp, Kind::DictationDown,
                                                     Kind::EscapeDown, Kind::DictationUp}));

    EXPECT_FALSE(watch.ended_within(100ms));
    auto ended = watch.stop();
    EXPECT_TRUE(ended) << ended.error().chain();
}

TEST(DeviceWatch, AKeyboardThatIsGoneIsDroppedAndTheOthersGoOn) {
    LogCapture log;
    Pipe a, b;
    std::vector<Keyboard> keyboards;
    keyboards.emplace_back(a.read, "/dev/input/event3", "keyboard A");
    keyboards.emplace_back(b.read, "/dev/input/event4", "keyboard B");
    Running watch({std::move(keyboards), right_ctrl(), {}});

    // Unplugged with the key held: the key is let go, so B's next press is a press.
    press(a.write, KEY_RIGHTCTRL, 1);
    a.close_write();
    ASSERT_TRUE(log.wait_for("[hotkey] 键盘 keyboard A(/dev/input/event3)已断开,不再读取"));
    press(b.write, KEY_RIGHTCTRL, 1);
    press(b.write, KEY_RIGHTCTRL, 0);
    EXPECT_EQ(kinds(watch.wait_for(4)),
              (std::vector{Kind::DictationDown, Kind::DictationUp, Kind::DictationDown, Kind::DictationUp}));
    EXPECT_FALSE(watch.ended_within(100ms));

    // With no keyboard left and no folder to find new ones in, there is nothing left to watch:
    // the watch ends so that it can be set up anew.
    b.close_write();
    ASSERT_TRUE(watch.ended_within(10s));
    auto ended = watch.ended.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "所有键盘都已断开");
}

// Keyboards that appear in the folder later are read too; FIFOs stand in for the device nodes.
TEST(DeviceWatch, AKeyboardPluggedInLaterIsRead) {
    LogCapture log;
    TempDir folder;
    std::vector<std::filesystem::path> opened;
    auto open_fifo = [&](const std::filesystem::path& path, unsigned) -> std::optional<Keyboard> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        opened.push_back(path);
        return Keyboard(fd, path, "plugged " + path.filename().string());
    };
    Pipe a;
    std::vector<Keyboard> keyboards;
    keyboards.emplace_back(a.read, folder.path() / "event0", "keyboard A");
    Running watch({std::move(keyboards), right_ctrl(), folder.path(), open_fifo});

    // The one keyboard goes; the watch stays for the next.
    a.close_write();
    ASSERT_TRUE(log.wait_for("已断开,不再读取"));
    EXPECT_FALSE(watch.ended_within(100ms));

    ASSERT_EQ(mkfifo((folder.path() / "mouse0").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((folder.path() / "event12").c_str(), 0600), 0);
    ASSERT_TRUE(
        log.wait_for("[hotkey] 接入键盘 plugged event12(" + (folder.path() / "event12").string() + "),开始读取"));
    const int writer = ::open((folder.path() / "event12").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    press(writer, KEY_RIGHTCTRL, 1);
    EXPECT_EQ(kinds(watch.wait_for(1)), (std::vector{Kind::DictationDown}));
    // A change of the node's permissions (as udev makes them) does not open it twice.
    ASSERT_EQ(chmod((folder.path() / "event12").c_str(), 0660), 0);
    press(writer, KEY_RIGHTCTRL, 0);
    EXPECT_EQ(kinds(watch.wait_for(2)), (std::vector{Kind::DictationDown, Kind::DictationUp}));
    // Stopped before the keyboard goes: a permission change still queued would otherwise be read
    // after the keyboard's end, as a node to open anew.
    auto ended = watch.stop();
    ::close(writer);
    EXPECT_TRUE(ended);
    EXPECT_EQ(opened, (std::vector{folder.path() / "event12"}));
}

TEST(InputDeviceFactory, NoKeyboardIsAFailureThatSaysWhere) {
    TempDir folder;
    // Not devices: nothing in the folder answers a keyboard's questions.
    {
        std::FILE* f = std::fopen((folder.path() / "event0").c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    ASSERT_EQ(mkfifo((folder.path() / "event1").c_str(), 0600), 0);
    for (const auto& dir : {folder.path(), folder.path() / "absent"}) {
        SCOPED_TRACE(dir.string());
        InputDeviceHotkeySourceFactory factory(dir);
        EXPECT_FALSE(factory.usable());
        auto source = factory.open({});
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().message(), dir.string() + " 下没有找到键盘");
    }
}

TEST(InputDeviceFactory, KeyNamesMapToInputCodes) {
    const struct Row {
        const char* wanted;
        const char* name;
        unsigned code;
        bool fell_back;
    } rows[] = {
        {"", "Control_R", KEY_RIGHTCTRL, false},
        {"Control_R", "Control_R", KEY_RIGHTCTRL, false},
        {"F9", "F9", KEY_F9, false},
        {"Super_R", "Super_R", KEY_RIGHTMETA, false},
        {"Pause", "Pause", KEY_PAUSE, false},
        {"Alt_R", "Alt_R", KEY_RIGHTALT, false},
        {"no_such_key", "Control_R", KEY_RIGHTCTRL, true},
        {"Cyrillic_a", "Control_R", KEY_RIGHTCTRL, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.wanted);
        std::string reason;
        const auto key = resolve_dictation_key(row.wanted, &reason);
        EXPECT_EQ(key.name, row.name);
        EXPECT_EQ(key.code, row.code);
        EXPECT_EQ(!reason.empty(), row.fell_back) << reason;
    }
}

}  // namespace
}  // namespace dictova::platform::evdev
