/*
 * Keeps recordings as WAV files in one folder, each under an id made of a millisecond time and a
 * random suffix. begin() creates the file and returns a TakeFile, which appends audio and puts the
 * real length into the header on close. A take is listed only once mark_failed() has written its
 * JSON sidecar. A WAV without one counts as still recording for find() and enforce_cap(), but as
 * cut off by a crash for recover(), which therefore has to run while nothing is being recorded.
 * The change hook and the claimed ids share one mutex.
 */
#include "takes/take_store.hpp"

#include "config/config.hpp"
#include "takes/wav_header.hpp"

#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace dictova::takes {

namespace fs = std::filesystem;
namespace log = voxlet_core::log;
using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::fs::os_error_text;

namespace {

Error os_error(std::string message, int errnum) { return Error(std::move(message), {os_error_text(errnum)}); }

// write may take fewer bytes than asked, so the loop goes on from where it stopped. After an
// error, part of the data may already be in the file.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("写入录音文件失败", errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return voxlet_core::ok();
}

// `fd` must not be opened with O_APPEND: Linux would then put the header at the end of the file
// despite the offset 0.
Result<void> write_header_at_start(int fd, std::uint32_t data_bytes) {
    const auto header = wav_header(data_bytes);
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return os_error("写入录音文件头失败", errno);
    return voxlet_core::ok();
}

// Needs an id that valid_id() accepts: the characters are not checked here, and the limit of 16
// digits keeps ms within 64 bits. "1700000000123-00c0ffee" gives 1700000000.
std::uint64_t ts_of(std::string_view id) {
    std::uint64_t ms = 0;
    for (char c : id.substr(0, id.find('-'))) ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    return ms / 1000;
}

fs::path sidecar_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

std::optional<std::string> read_cause(const fs::path& path) {
    auto text = voxlet_core::fs::read_file(path);
    if (!text) return std::nullopt;
    // The `false` turns exceptions off: broken JSON comes back as a discarded value, which
    // is_object() rejects like any other wrong shape.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("cause") || !parsed["cause"].is_string()) return std::nullopt;
    return voxlet_core::text::clip(parsed["cause"].get<std::string>(), kCauseLength);
}

// What a take file's header says, without changing it.
struct Inspected {
    HeaderCheck check = HeaderCheck::Foreign;
    std::uint64_t file_size = 0;
};

std::optional<Inspected> inspect(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::array<std::uint8_t, kHeaderBytes> head{};
    // Stays -1 for anything but a regular file, which then counts as not inspectable. A file
    // shorter than a header is no error: the bytes it has go to check_header() together with its
    // size.
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n < 0) return std::nullopt;
    Inspected out;
    out.file_size = static_cast<std::uint64_t>(st.st_size);
    out.check = check_header(std::span(head.data(), static_cast<std::size_t>(n)), out.file_size);
    return out;
}

// The ids of every take file in the folder, oldest first.
std::vector<std::string> take_ids(const fs::path& folder) {
    std::vector<std::string> ids;
    std::error_code ec;
    // A missing or unreadable folder gives no ids; an error on the way ends the walk with those
    // found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".wav") continue;
        auto stem = p.stem().string();
        if (TakeStore::valid_id(stem)) ids.push_back(std::move(stem));
    }
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        const auto ta = ts_of(a), tb = ts_of(b);
        // Fewer digits mean an earlier time for ids as begin() makes them, so length decides
        // first: 999 ms comes before 1000 ms, which plain string order would reverse. At equal
        // length the seconds decide, then the whole string, which orders the milliseconds and last
        // the suffix.
        return a.size() != b.size() ? a.size() < b.size() : (ta != tb ? ta < tb : a < b);
    });
    return ids;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// file_size() reports failure as the largest possible value, which would swamp the total in
// enforce_cap(); a file that has vanished counts as zero instead.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

TakeFile::TakeFile(int fd, std::string id, fs::path path) : fd_(fd), id_(std::move(id)), path_(std::move(path)) {}

// The source is left with fd_ at -1, so its destructor does not close the file the new object now
// owns.
TakeFile::TakeFile(TakeFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      id_(std::move(other.id_)),
      path_(std::move(other.path_)),
      written_(other.written_) {}

TakeFile::~TakeFile() {
    // Errors are lost here; a caller who must know whether the take reached the disk calls close()
    // itself.
    if (fd_ >= 0) (void)close();
}

Result<void> TakeFile::append(std::span<const std::uint8_t> pcm) {
    if (fd_ < 0) return Error("录音文件已关闭");
    auto written = write_all(fd_, pcm.data(), pcm.size());
    // Only appends that went through whole are counted; close() derives the header's length from
    // this.
    if (written) written_ += pcm.size();
    return written;
}

Result<std::uint64_t> TakeFile::close() {
    if (fd_ < 0) return Error("录音文件已关闭");
    // Given up first, so whatever fails below, a second close() or the destructor cannot touch a
    // descriptor number that may by then belong to another file.
    const int fd = std::exchange(fd_, -1);
    auto header = write_header_at_start(fd, data_bytes_for(written_ + kHeaderBytes));
    // Synced even when the header could not be written, so the audio still goes to disk. errno is
    // saved next because ::close may change it.
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (!header) return std::move(header).error();
    if (!synced) return os_error(fmt::format("同步录音文件 {} 失败", path_.string()), sync_errno);
    return written_;
}

// Held through a shared_ptr, so a Claim may outlive the store that gave it out. `mu` guards the
// other two members. std::less<> lets claim() look up a string_view without building a string.
struct TakeStore::Shared {
    std::mutex mu;
    std::function<void()> hook;
    std::set<std::string, std::less<>> claimed;
};

TakeStore::TakeStore(fs::path folder, std::uint64_t cap_bytes)
    : folder_(std::move(folder)), cap_bytes_(cap_bytes), shared_(std::make_shared<Shared>()) {}

void TakeStore::on_change(std::function<void()> hook) const {
    std::lock_guard lk(shared_->mu);
    shared_->hook = std::move(hook);
}

void TakeStore::changed() const {
    // The hook is copied and runs after the lock is released; called under `mu`, a hook that uses
    // on_change() or claim() would deadlock.
    std::function<void()> hook;
    {
        std::lock_guard lk(shared_->mu);
        hook = shared_->hook;
    }
    if (hook) hook();
}

TakeStore::Claim::Claim(std::shared_ptr<Shared> shared, std::string id, int lock_fd)
    : shared_(std::move(shared)), id_(std::move(id)), lock_fd_(lock_fd) {}

TakeStore::Claim::Claim(Claim&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::move(other.id_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TakeStore::Claim::~Claim() {
    // Closing the descriptor releases the flock. The id is freed only afterwards, so within this
    // process the take stays claimed until both are done.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    // A moved-from Claim must stop here. claim() returns through a temporary that is destroyed
    // while `mu` is still held, so locking again would deadlock.
    if (!shared_) return;
    std::lock_guard lk(shared_->mu);
    shared_->claimed.erase(id_);
}

// Gives a take to one holder at a time: the id set covers this store, the flock covers others who
// lock the same file, in this process or another. The caller gets nothing when the take is busy,
// missing or a symlink, and is not told which.
std::optional<TakeStore::Claim> TakeStore::claim(std::string_view id) const {
    std::lock_guard lk(shared_->mu);
    if (shared_->claimed.contains(id)) return std::nullopt;
    const auto path = wav_path(id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // Locked, and still the take's file: not one a finished retry removed while we waited to open it.
    struct stat locked {}, named {};
    // LOCK_NB because `mu` is held: waiting for another process here would also stall on_change(),
    // changed() and the end of every other claim.
    const bool ours = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
                      ::stat(path.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
                      locked.st_dev == named.st_dev;
    if (!ours) {
        ::close(fd);
        return std::nullopt;
    }
    shared_->claimed.emplace(id);
    return Claim(shared_, std::string(id), fd);
}

std::optional<fs::path> TakeStore::default_folder() {
    auto dir = config::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "takes";
}

// Accepts 1 to 16 digits, a dash and exactly 8 lowercase hex digits, such as
// "1700000000123-00c0ffee". Nothing else passes, so a valid id holds no slash or dot and the paths
// built from it stay inside the folder.
bool TakeStore::valid_id(std::string_view id) {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 16) return false;
    const auto digits = id.substr(0, dash), hex = id.substr(dash + 1);
    if (hex.size() != 8) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path TakeStore::wav_path(std::string_view id) const { return folder_ / (std::string(id) + ".wav"); }

Result<TakeFile> TakeStore::begin() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return os_error(fmt::format("创建录音目录 {} 失败", folder_.string()), ec.value());
    // Set at each begin, since create_directories() leaves the mode of an existing folder as it
    // is.
    if (::chmod(folder_.c_str(), 0700) != 0) return os_error(fmt::format("设置 {} 权限失败", folder_.string()), errno);

    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_EXCL below makes a name already in use fail with EEXIST, and the next round draws a
        // new suffix for the same time. The padding turns 0xff into 000000ff, the eight digits
        // valid_id() asks for.
        auto id = fmt::format("{}-{:08x}", ms.count(), static_cast<std::uint32_t>(random()));
        auto path = wav_path(id);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return os_error(fmt::format("创建录音文件 {} 失败", path.string()), errno);
        }
        // A header for zero bytes takes up its place so that the audio follows it;
        // TakeFile::close() overwrites it with the real length.
        const auto header = wav_header(0);
        if (auto w = write_all(fd, header.data(), header.size()); !w) {
            ::close(fd);
            ::unlink(path.c_str());
            return std::move(w).error();
        }
        return TakeFile(fd, std::move(id), std::move(path));
    }
    return Error("无法为录音取一个不重复的文件名");
}

Result<void> TakeStore::mark_failed(std::string_view id, std::string_view cause) const {
    if (!valid_id(id)) return Error("无效的录音编号");
    // list() and enforce_cap() start from the .wav names, so a sidecar written for a take already
    // removed would neither be listed nor count towards the cap.
    if (!path_exists(wav_path(id))) return Error("录音已不在,不再记录失败原因");
    nlohmann::ordered_json sidecar{{"cause", voxlet_core::text::clip(cause, kCauseLength)}};
    auto written = voxlet_core::fs::write_atomically(sidecar_path(folder_, id), sidecar.dump() + "\n", 0600);
    if (written) changed();
    return written;
}

Result<void> TakeStore::remove(std::string_view id) const {
    if (!valid_id(id)) return Error("无效的录音编号");
    // The WAV goes first. Broken off in between, this leaves a lone sidecar that list() and
    // recover() pass over; the other order would leave a lone WAV, which recover() would bring
    // back as a crashed take.
    for (const auto& p : {wav_path(id), sidecar_path(folder_, id)}) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            return os_error(fmt::format("删除 {} 失败", p.string()), errno);
    }
    changed();
    return voxlet_core::ok();
}

std::optional<TakeInfo> TakeStore::find(std::string_view id) const {
    if (!valid_id(id)) return std::nullopt;
    auto cause = read_cause(sidecar_path(folder_, id));
    if (!cause) return std::nullopt;  // still recording, or not a kept take
    auto inspected = inspect(wav_path(id));
    if (!inspected) return std::nullopt;
    TakeInfo info{std::string(id), ts_of(id), 0, std::move(*cause), true};
    // A take with a foreign header stays in the list, so it can still be seen and removed, but
    // with duration 0 and its recorded cause replaced.
    if (inspected->check == HeaderCheck::Foreign) {
        info.readable = false;
        info.cause = std::string(kUnreadableCause);
    } else {
        // Worked out from the file's size, not from the length in its header. Twice
        // kBytesPerSecond of audio gives 2000. The ull widens the product: 5,000,000 bytes times
        // 1000 would not fit in 32 bits.
        info.duration_ms = data_bytes_for(inspected->file_size) * 1000ull / kBytesPerSecond;
    }
    return info;
}

std::vector<TakeInfo> TakeStore::list() const {
    std::vector<TakeInfo> out;
    auto ids = take_ids(folder_);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {  // NOLINT(modernize-loop-convert): no views::reverse in clang 14
        // A take removed between the folder scan and this call is simply left out.
        if (auto info = find(*it)) out.push_back(std::move(*info));
    }
    return out;
}

void TakeStore::recover() const {
    for (const auto& id : take_ids(folder_)) {
        const auto sidecar = sidecar_path(folder_, id);
        // The sidecar is written last, so a recovery broken off earlier is done again at the next
        // run.
        if (path_exists(sidecar)) continue;
        const auto path = wav_path(id);
        auto inspected = inspect(path);
        if (!inspected) continue;
        // Cut before any audio: nothing to retry, as a dictation that ends without audio keeps nothing.
        const bool empty = inspected->file_size == 0 ||
                           (inspected->file_size == kHeaderBytes && inspected->check != HeaderCheck::Foreign);
        if (empty) {
            if (::unlink(path.c_str()) == 0) log::out("[takes] 上次意外中断的录音 {} 没有音频,已删除", id);
            continue;
        }
        if (inspected->check == HeaderCheck::NeedsRepair) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            const auto data = data_bytes_for(inspected->file_size);
            // Each step runs only if the one before it succeeded. Cutting the file to the header
            // plus `data` makes its size agree with the length just written.
            const bool repaired = fd >= 0 && write_header_at_start(fd, data).has_value() &&
                                  ::ftruncate(fd, static_cast<off_t>(kHeaderBytes + data)) == 0 && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            if (!repaired) log::err("[takes] 修复录音 {} 的文件头失败:{}", id, os_error_text(errno));
        }
        // Reached even when the repair failed or the header is foreign, so the take is listed
        // rather than left looking like a recording in progress.
        if (auto marked = mark_failed(id, kCrashedCause); !marked) {
            log::err("[takes] 记录录音 {} 的失败原因失败:{:#}", id, marked.error());
            continue;
        }
        log::out("[takes] 找到上次意外中断的录音 {}({} 字节),已保留待重试", id, inspected->file_size);
    }
    // Comes last because the takes found above have only now gained the sidecar that makes them
    // removable.
    enforce_cap();
}

void TakeStore::enforce_cap() const {
    auto ids = take_ids(folder_);
    // A take without its cause is still being recorded: it counts, but is never removed here.
    std::uint64_t total = 0;
    for (const auto& id : ids) total += size_or_zero(wav_path(id)) + size_or_zero(sidecar_path(folder_, id));
    for (const auto& id : ids) {
        // Oldest first, and no further than needed: with a cap of 100 and takes of 40, 50 and 30,
        // removing the 40 brings 120 down to 80 and the loop ends.
        if (total <= cap_bytes_) break;
        if (!path_exists(sidecar_path(folder_, id))) continue;
        // Measured before the removal, after which both files would count as zero.
        const auto size = size_or_zero(wav_path(id)) + size_or_zero(sidecar_path(folder_, id));
        if (auto removed = remove(id); !removed) {
            log::err("[takes] 超出容量上限,删除最早的录音 {} 失败:{:#}", id, removed.error());
            // The total stays as it was, so the next oldest take is tried in its place.
            continue;
        }
        // A file may have grown since the total was taken; without the min the unsigned total
        // could wrap round to a huge value and the loop would go on removing takes.
        total -= std::min(total, size);
        log::out("[takes] 录音目录超过上限 {} 字节,已删除最早的录音 {}({} 字节)", cap_bytes_, id, size);
    }
}

}  // namespace dictova::takes
