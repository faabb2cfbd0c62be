// The watch reads every keyboard it found and the folder they appear in. A keyboard that is
// unplugged fails its next read (ENODEV) and is dropped; one plugged in later shows up in the
// folder as a new node, or as a node whose permissions udev has just set, and is opened then. The
// thread sleeps in poll() in between: nothing wakes it but keys, devices and the watch's own fd.

#include "platform/evdev/hotkey_source.hpp"

#include "platform/evdev/key_names.hpp"
#include "voxlet_core/log.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dictova::platform::evdev {

namespace {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

constexpr const char* kDefaultKey = "Control_R";

// On Linux steady_clock is CLOCK_MONOTONIC, the clock open_keyboard() asks the devices to stamp
// with, so these times compare with event times.
std::chrono::milliseconds now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Holds one Reader per open keyboard and an inotify descriptor for the folder, and serves them all
// from run() on the caller's thread. readers_ changes during run() and has no lock, so
// watched_keys() must not overlap with it on another thread.
class DeviceWatch final : public HotkeySource {
public:
    DeviceWatch(WatchSetup setup, const HotkeySourceOptions& options)
        : key_(std::move(setup.key)),
          folder_(std::move(setup.folder)),
          open_(std::move(setup.open)),
          options_(options) {
        // The default opener drops the `refused` answer: a node that may not be read yet is passed
        // over quietly and tried again when its attributes change.
        if (!open_) open_ = [](const std::filesystem::path& path, unsigned code) { return open_keyboard(path, code); };
        // Has to follow the initialisers, because add() uses key_. An empty folder name means that
        // keyboards plugged in later are not looked for.
        for (auto& keyboard : setup.keyboards) add(std::move(keyboard));
        if (!folder_.empty()) watch_folder();
    }
    ~DeviceWatch() override {
        // The wake descriptor belongs to the caller and stays open; the keyboards close their own.
        if (inotify_ >= 0) close(inotify_);
    }
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    std::string_view name() const override { return "输入设备键盘监听"; }

    std::string watched_keys() const override {
        std::string keyboards;
        for (const auto& r : readers_) {
            keyboards +=
                fmt::format("{}{}({})", keyboards.empty() ? "" : "、", r.keyboard.name(), r.keyboard.path().string());
        }
        return fmt::format("{}({}) / Esc({}),键盘:{}", key_.name, key_.code, KEY_ESC, keyboards);
    }

    // Blocks until told to stop, which is a success, or until an error: poll() fails, or nothing
    // is left that could deliver a key. Reports are made from inside this call.
    Result<void> run(const std::function<void(const KeyReport&)>& on_key) override {
        std::vector<pollfd> fds;
        for (;;) {
            if (options_.stopping && options_.stopping()) return voxlet_core::ok();
            // While the folder is watched, having no keyboard is no error: the loop waits for one
            // to be plugged in.
            if (readers_.empty() && inotify_ < 0) return Error("所有键盘都已断开");
            // Rebuilt each round because readers_ may have changed. Slot 0 is the wake descriptor,
            // slot 1 the folder, and keyboard i sits in slot i + 2. If inotify_ is -1, poll()
            // ignores that slot and leaves its revents at 0.
            fds.clear();
            fds.push_back({options_.wake_fd, POLLIN, 0});
            fds.push_back({inotify_, POLLIN, 0});
            for (const auto& r : readers_) fds.push_back({r.keyboard.fd(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return Error::format("poll 失败:{}", std::strerror(errno));
            }
            // Takes the wake-up off the descriptor; left there, it would make every later poll()
            // return at once. What it was for is found at the top of the loop, where `stopping` is
            // asked.
            if (fds[0].revents & POLLIN) {
                std::uint64_t n = 0;
                [[maybe_unused]] auto r = read(options_.wake_fd, &n, sizeof n);
            }
            // Devices first: a node that reappears under the same name belongs to a new device.
            std::vector<bool> gone(readers_.size(), false);
            // Any bit counts, since poll() also sets POLLERR and POLLHUP unasked; the read then
            // shows whether the device is gone. Nothing is erased yet, because the slots match
            // readers_ only while its indexes stay put.
            for (std::size_t i = 0; i < readers_.size(); ++i) {
                if (fds[i + 2].revents != 0) gone[i] = !read_from(readers_[i], on_key);
            }
            // Runs backwards so that an erase does not shift the entries still to visit: with
            // keyboards 0 and 2 gone, 2 is erased first and 0 keeps its index.
            for (std::size_t i = readers_.size(); i-- > 0;) {
                if (!gone[i]) continue;
                auto& r = readers_[i];
                log::out("[hotkey] 键盘 {}({})已断开,不再读取", r.keyboard.name(), r.keyboard.path().string());
                // A vanished device sends no further events, so a last report that KeyEvents still
                // has for it must go out before the Reader is erased.
                if (auto up = r.events.gone(now())) on_key(*up);
                readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (fds[1].revents & POLLIN) look_for_new_keyboards();
        }
    }

private:
    struct Reader {
        Keyboard keyboard;
        KeyEvents events;
        std::string partial;  // the start of an event the last read cut off
    };

    // Without a flag to ask, the session counts as inactive.
    bool session_active() const { return options_.session_active && options_.session_active->load(); }

    void add(Keyboard keyboard) {
        // Read before the move, which leaves -1 behind. The lambda keeps the number, not a
        // reference to the Keyboard, because readers_ moves its elements when it grows or shrinks;
        // the number stays valid through such moves.
        const int fd = keyboard.fd();
        readers_.push_back({std::move(keyboard),
                            KeyEvents({key_.code, KEY_ESC}, [fd](unsigned code) { return key_is_down(fd, code); }),
                            {}});
    }

    void watch_folder() {
        // Non-blocking, so that look_for_new_keyboards() can read until nothing is left. On
        // failure inotify_ is negative, which run() takes as "no folder watch".
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return;
        // IN_CREATE reports a new node and IN_MOVED_TO one renamed into place. IN_ATTRIB gives a
        // second chance to a node that was created before its permissions allowed reading.
        if (inotify_add_watch(inotify_, folder_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
            close(inotify_);
            inotify_ = -1;
            log::err("[hotkey] 无法跟踪 {} 的变化:之后接入的键盘要等监听重建后才会被读取", folder_.string());
        }
    }

    // Reads what the device has; false when it is gone.
    bool read_from(Reader& r, const std::function<void(const KeyReport&)>& on_key) {
        // Room for 64 events. The kept part is always shorter than one event, so the read never
        // asks for zero bytes, whose result of 0 would look like a lost device.
        std::array<char, 64 * sizeof(input_event)> buf{};
        for (;;) {
            const std::size_t kept = r.partial.size();
            std::memcpy(buf.data(), r.partial.data(), kept);
            const ssize_t n = read(r.keyboard.fd(), buf.data() + kept, buf.size() - kept);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                // Nothing more to read for now means the device is still there; other errors,
                // ENODEV among them, report it as gone.
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            // With 24-byte events, a read of 60 bytes gives two whole events and 12 bytes to keep;
            // if the next read brings 36, total is 48 and nothing is left over.
            const std::size_t total = kept + static_cast<std::size_t>(n);
            const std::size_t whole = total / sizeof(input_event);
            for (std::size_t i = 0; i < whole; ++i) {
                input_event ev{};
                // Copied out because the char buffer is not aligned for an input_event.
                std::memcpy(&ev, buf.data() + i * sizeof ev, sizeof ev);
                // The session flag is loaded for each event, so a change in the middle of a batch
                // counts from the next event on.
                if (auto report = r.events.feed(ev, session_active())) on_key(*report);
            }
            r.partial.assign(buf.data() + whole * sizeof(input_event), total - whole * sizeof(input_event));
        }
    }

    void look_for_new_keyboards() {
        // Aligned because the records are read in place through inotify_event pointers.
        alignas(inotify_event) std::array<char, 4096> buf{};
        for (;;) {
            const ssize_t n = read(inotify_, buf.data(), buf.size());
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
                // Records vary in length: `len` counts the name with its padding. A 16-byte header
                // with a 16-byte name field moves `at` from 0 to 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    // Some news was lost: look at the whole folder instead.
                    std::error_code ec;
                    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
                        try_open(entry.path().filename().string());
                    }
                } else if (ev->len > 0) {
                    // The name may be padded with several zero bytes; making a string of it stops
                    // at the first. Records without a name concern the folder itself and are
                    // skipped.
                    try_open(ev->name);
                }
            }
        }
    }

    void try_open(const std::string& file) {
        if (!is_event_device_name(file)) return;
        const auto path = folder_ / file;
        const bool known =
            std::any_of(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.keyboard.path() == path; });
        // One new node often brings both IN_CREATE and IN_ATTRIB. Opening it twice would report
        // each of its keys twice.
        if (known) return;
        // Failure is not logged: the node may be a mouse, or not readable yet.
        if (auto keyboard = open_(path, key_.code)) {
            log::out("[hotkey] 接入键盘 {}({}),开始读取", keyboard->name(), path.string());
            add(std::move(*keyboard));
        }
    }

    DictationKey key_;
    std::filesystem::path folder_;
    std::function<std::optional<Keyboard>(const std::filesystem::path&, unsigned)> open_;
    HotkeySourceOptions options_;
    std::vector<Reader> readers_;
    int inotify_ = -1;
};

// The key the hotkey thread will ask for.
std::string hotkey_setting() {
    const char* key = std::getenv("DICTOVA_HOTKEY");
    return key ? key : "";
}

std::string no_keyboard(const std::filesystem::path& folder, int refused) {
    if (refused > 0) {
        return fmt::format(
            "无权读取 {} 下的输入设备(当前用户不在 input 组):运行 sudo usermod -aG input $USER,"
            "注销后重新登录",
            folder.string());
    }
    return fmt::format("{} 下没有找到键盘", folder.string());
}

}  // namespace

// Exactly "1" switches it on; an unset variable, an empty one or "true" does not.
bool opted_in(const char* value) { return value && std::string_view(value) == "1"; }

// An empty wish quietly gives the default. An unknown name gives it too, but fills in the reason
// if the caller passed a place for it; otherwise that string is left untouched.
DictationKey resolve_dictation_key(const std::string& wanted, std::string* fallback_reason) {
    if (!wanted.empty()) {
        if (auto code = key_code(wanted)) return {wanted, *code};
        if (fallback_reason) {
            *fallback_reason = fmt::format(
                "DICTOVA_HOTKEY=\"{}\" 不是有效的按键名(X11 keysym),或键盘布局中没有对应的按键,改用默认的 {}", wanted,
                kDefaultKey);
        }
    }
    return {kDefaultKey, KEY_RIGHTCTRL};
}

std::unique_ptr<HotkeySource> watch_keyboards(WatchSetup setup, const HotkeySourceOptions& options) {
    return std::make_unique<DeviceWatch>(std::move(setup), options);
}

// The key is resolved first because the scan accepts only keyboards that have it. The fallback
// message waits until a keyboard is found, so a failed open returns its error without logging.
Result<std::unique_ptr<HotkeySource>> InputDeviceHotkeySourceFactory::open(const HotkeySourceOptions& options) {
    std::string fallback;
    auto key = resolve_dictation_key(options.dictation_key, &fallback);
    auto scan = scan_keyboards(folder_, key.code);
    if (scan.keyboards.empty()) return Error(no_keyboard(folder_, scan.refused));
    if (!fallback.empty()) log::err("[hotkey] {}", fallback);
    // No opener is given, so the watch uses open_keyboard() for devices that appear later.
    return watch_keyboards({std::move(scan.keyboards), std::move(key), folder_}, options);
}

// Really opens the devices to find out; the temporary Scan closes them again before this returns.
bool InputDeviceHotkeySourceFactory::usable() {
    return !scan_keyboards(folder_, resolve_dictation_key(hotkey_setting()).code).keyboards.empty();
}

Result<std::unique_ptr<HotkeySource>> OptInHotkeySourceFactory::open(const HotkeySourceOptions& options) {
    if (wanted_) {
        auto source = devices_.open(options);
        if (source) {
            told_ = false;
            return source;
        }
        // Logged once per run of failures, as open() may be tried repeatedly: after fail, fail,
        // success, fail, the first and the fourth call have logged.
        if (!told_) {
            log::err("[hotkey] 已设置 DICTOVA_INPUT_DEVICES=1,但{}用不了:{};继续使用 {}", devices_.name(),
                     source.error().message(), fallback_.name());
        }
        told_ = true;
    }
    return fallback_.open(options);
}

// Unless opted in, the input devices are not even opened for the test.
bool OptInHotkeySourceFactory::usable() { return (wanted_ && devices_.usable()) || fallback_.usable(); }

InputDeviceSurvey survey(bool wanted, const std::filesystem::path& folder) {
    InputDeviceSurvey found{.wanted = wanted, .folder = folder.string()};
    // Empty results here mean that nobody looked, not that there are no keyboards; `wanted` tells
    // the two apart.
    if (!wanted) return found;
    auto scan = scan_keyboards(folder, resolve_dictation_key(hotkey_setting()).code);
    // Only names are copied out; the descriptors close with `scan`.
    for (const auto& k : scan.keyboards) found.keyboards.push_back(k.name());
    found.refused = scan.refused;
    return found;
}

}  // namespace dictova::platform::evdev
