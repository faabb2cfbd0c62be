#pragma once
// Every spoken take on disk until its text has been delivered or the user deletes it: one
// `<id>.wav` (16 kHz mono 16-bit PCM, exactly what the service is sent) per take, and beside a
// failed one a `<id>.json` that says why. A WAV without its JSON is a take still being recorded,
// or, found at start-up, one cut short by a crash.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::takes {

inline constexpr std::uint64_t kDefaultCapBytes = 500ull * 1024 * 1024;

inline constexpr std::string_view kCrashedCause = "程序意外退出";
// A cause is a line or two for a person; what a service sent is cut to this many characters.
inline constexpr std::size_t kCauseLength = 500;
inline constexpr std::string_view kUnreadableCause = "录音文件已损坏,无法读取";

struct TakeInfo {
    std::string id;
    std::uint64_t ts = 0;  // seconds since the epoch, when the take started
    std::uint64_t duration_ms = 0;
    std::string cause;
    bool readable = true;

    bool operator==(const TakeInfo&) const = default;
};

// An open take file, appended to by one thread. Closing (or destroying) it writes the final
// header and puts the file on disk.
class TakeFile {
public:
    TakeFile(TakeFile&& other) noexcept;
    TakeFile& operator=(TakeFile&&) = delete;
    ~TakeFile();

    const std::string& id() const { return id_; }
    voxlet_core::Result<void> append(std::span<const std::uint8_t> pcm);
    // Final sizes in the header, then fsync. Answers the PCM bytes written.
    voxlet_core::Result<std::uint64_t> close();

private:
    friend class TakeStore;
    TakeFile(int fd, std::string id, std::filesystem::path path);
    int fd_ = -1;
    std::string id_;
    std::filesystem::path path_;
    std::uint64_t written_ = 0;
};

// Copies share their change hook and their claims.
class TakeStore {
public:
    struct Shared;

    explicit TakeStore(std::filesystem::path folder, std::uint64_t cap_bytes = kDefaultCapBytes);

    // Called (on whichever thread changed it) whenever the set of failed takes may have changed.
    void on_change(std::function<void()> hook) const;

    // While held, no other claim on the same take succeeds, in this process or another (the tray's
    // retry and `dictova-cli command retry_take` at once): one retry of a take at a time. Across
    // processes it is an exclusive lock on the take's file, let go with the claim or the process.
    class Claim {
    public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();

    private:
        friend class TakeStore;
        Claim(std::shared_ptr<Shared> shared, std::string id, int lock_fd);
        std::shared_ptr<Shared> shared_;
        std::string id_;
        int lock_fd_ = -1;
    };
    // None while another claim holds the take, or when its file is gone.
    std::optional<Claim> claim(std::string_view id) const;

    // The folder under the data folder, or none without one.
    static std::optional<std::filesystem::path> default_folder();

    // `<milliseconds since the epoch>-<8 hex digits>`, as `begin` makes them; nothing else names a take.
    static bool valid_id(std::string_view id);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path wav_path(std::string_view id) const;

    // Creates the folder (0700) and a new take file (0600) with a header for no data yet.
    voxlet_core::Result<TakeFile> begin() const;

    // Keeps the take as failed, with the cause a user reads; an error when its audio is gone (a
    // take deleted meanwhile is not brought back as a cause without audio).
    voxlet_core::Result<void> mark_failed(std::string_view id, std::string_view cause) const;

    // Removes the take's files; a take already gone is no error.
    voxlet_core::Result<void> remove(std::string_view id) const;

    // Failed takes, newest first (ids that do not exist are skipped; other files are ignored).
    std::vector<TakeInfo> list() const;
    std::optional<TakeInfo> find(std::string_view id) const;

    // At start-up: every take without a cause was cut short; its header is repaired from the
    // file's length and it is kept as failed. Then the cap.
    void recover() const;

    // Removes the oldest failed takes until the folder holds at most the cap, one log line each.
    // A take still being recorded is never removed by the cap.
    void enforce_cap() const;

private:
    void changed() const;
    std::filesystem::path folder_;
    std::uint64_t cap_bytes_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace dictova::takes
