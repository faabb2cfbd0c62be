/*
 * Finds the keyboards among a folder's event nodes by asking the kernel what each device can send.
 * scan_keyboards() filters the names, sorts the paths and passes them to open_keyboard(), which
 * keeps a descriptor only if the device has letters and the wanted key. From then on the Keyboard
 * object owns the descriptor and closes it. The descriptors are non-blocking, so whoever reads
 * them must expect EAGAIN.
 */
#include "platform/evdev/devices.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

namespace dictova::platform::evdev {

namespace {

constexpr std::size_t kBitsPerLong = sizeof(unsigned long) * 8;

// Rounds up to whole longs: with 64-bit longs, 32 bits take (32 + 63) / 64 = 1 long.
template <std::size_t Bits>
using BitSet = std::array<unsigned long, (Bits + kBitsPerLong - 1) / kBitsPerLong>;

template <std::size_t Bits>
bool has_bit(const BitSet<Bits>& bits, unsigned bit) {
    // The range test comes first so that a large code cannot index past the array. With 64-bit
    // longs, code 97 is bit 33 of element 1.
    return bit < Bits && (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

// Letters tell a keyboard from a device that merely has keys (power button, mouse, headset).
bool is_keyboard(int fd, unsigned code) {
    // Zeroed because the kernel may fill fewer bytes than asked for; the rest must read as "not
    // supported".
    BitSet<EV_CNT> types{};
    if (ioctl(fd, EVIOCGBIT(0, sizeof types), types.data()) < 0 || !has_bit<EV_CNT>(types, EV_KEY)) return false;
    BitSet<KEY_CNT> keys{};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys.data()) < 0) return false;
    constexpr std::array<unsigned, 4> kLetters{KEY_A, KEY_M, KEY_Q, KEY_Z};
    return std::all_of(kLetters.begin(), kLetters.end(), [&](unsigned k) { return has_bit<KEY_CNT>(keys, k); }) &&
           has_bit<KEY_CNT>(keys, code);
}

std::string device_name(int fd) {
    // The last byte is kept out of the request, so a long name is still terminated.
    std::array<char, 256> name{};
    if (ioctl(fd, EVIOCGNAME(name.size() - 1), name.data()) < 0) return "未知键盘";
    return name.data();
}

}  // namespace

Keyboard::~Keyboard() {
    if (fd_ >= 0) close(fd_);
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
Keyboard::Keyboard(Keyboard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), name_(std::move(other.name_)) {}

Keyboard& Keyboard::operator=(Keyboard&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten unclosed. The
        // self-assignment test keeps this from closing the one about to be kept.
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
    }
    return *this;
}

// "event12" passes; "event" alone, "event1a" and "mouse0" do not.
bool is_event_device_name(const std::string& file_name) {
    return file_name.size() > 5 && file_name.starts_with("event") &&
           std::all_of(file_name.begin() + 5, file_name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Keyboard> open_keyboard(const std::filesystem::path& path, unsigned code, bool* refused) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a denial counts as refused; a node that has vanished meanwhile does not.
        if (refused) *refused = errno == EACCES || errno == EPERM;
        return std::nullopt;
    }
    if (refused) *refused = false;
    if (!is_keyboard(fd, code)) {
        close(fd);
        return std::nullopt;
    }
    // Time stamps on the monotonic clock, like the other watches'; this concerns only this descriptor.
    int clock = CLOCK_MONOTONIC;
    (void)ioctl(fd, EVIOCSCLOCKID, &clock);
    return Keyboard(fd, path, device_name(fd));
}

Scan scan_keyboards(const std::filesystem::path& folder, unsigned code) {
    Scan scan;
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (is_event_device_name(entry.path().filename().string())) paths.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the result repeatable. It goes by text, so
    // event10 comes before event2.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        bool refused = false;
        if (auto keyboard = open_keyboard(path, code, &refused)) {
            scan.keyboards.push_back(std::move(*keyboard));
        } else if (refused) {
            ++scan.refused;
        }
    }
    return scan;
}

bool key_is_down(int fd, unsigned code) {
    // Asks for the keys held at this moment, unlike EVIOCGBIT above, which tells the keys the
    // device has.
    BitSet<KEY_CNT> keys{};
    return ioctl(fd, EVIOCGKEY(sizeof keys), keys.data()) >= 0 && has_bit<KEY_CNT>(keys, code);
}

}  // namespace dictova::platform::evdev
