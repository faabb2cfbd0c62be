#pragma once
// The keyboards among the input devices of a folder (/dev/input/event*), opened read-only and
// non-blocking. Nothing is ever written to them and none is grabbed: every key still reaches the
// applications.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dictova::platform::evdev {

// An open keyboard; closes its descriptor.
class Keyboard {
public:
    Keyboard(int fd, std::filesystem::path path, std::string name)
        : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
    ~Keyboard();
    Keyboard(Keyboard&& other) noexcept;
    Keyboard& operator=(Keyboard&& other) noexcept;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& name() const { return name_; }

private:
    int fd_;
    std::filesystem::path path_;
    std::string name_;
};

// Whether a folder entry can be an input event device.
bool is_event_device_name(const std::string& file_name);

// Opens `path` if it is a keyboard that has letter keys and the key `code`. `refused` is set when
// opening was denied (the user is not in the group that may read input devices).
std::optional<Keyboard> open_keyboard(const std::filesystem::path& path, unsigned code, bool* refused = nullptr);

struct Scan {
    std::vector<Keyboard> keyboards;
    int refused = 0;  // event devices that could not be opened for lack of permission
};
// Every keyboard in `folder` (none when the folder is not there).
Scan scan_keyboards(const std::filesystem::path& folder, unsigned code);

// Whether key `code` is down now on the device behind `fd` (false when it cannot be told).
bool key_is_down(int fd, unsigned code);

}  // namespace dictova::platform::evdev
