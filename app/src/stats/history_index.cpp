/*
 * Keeps the records of a history file in memory and brings them up to date with as little reading
 * as it can. refresh compares the file's device, inode, size, time and last taken bytes with what
 * it remembers, then keeps the index, reads what was appended, or rebuilds. read_from passes new
 * bytes to a HistoryReader whose sink is add, and notes the state after the last complete line as
 * the point to roll back to. A lower-case copy of the texts is extended on demand for searching.
 * The shared index is to be used with its lock held.
 */
#include "stats/history_index.hpp"

#include "stats/descriptor.hpp"
#include "stats/history_reader.hpp"
#include "stats/prefix_hash.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace dictova::stats {

namespace log = voxlet_core::log;
using voxlet_core::fs::os_error_text;

namespace {

// Enough to tell an append from a rewrite: a rewrite that keeps the length of every byte before the
// end and changes none of the last ones is not an edit anyone makes by hand.
constexpr std::size_t kTailBytes = 64;

// Compares b with the room left above a, as a + b would already have wrapped by the time it could
// be tested. A total that reaches the maximum stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return b > kMax - a ? kMax : a + b;
}

// The lower-case partner of a code point in U+0100..U+017F, or the code point itself.
char32_t lower_extended_a(char32_t c) {
    if (c == 0x130 || c == 0x131) return c;  // dotted and dotless i have no partner of one character
    if ((c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    // In these two runs the capitals are the odd code points: U+0141 becomes U+0142, and U+0142
    // stays. In the runs above they are the even ones.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    // The partner lies in Latin-1 but also takes two bytes: C5 B8 becomes C3 BF.
    if (c == 0x178) return 0xFF;
    return c;
}

// Whether `n` bytes hold nothing to fold: no ASCII capital, no lead byte of U+00C0..U+017F. Written
// to be vectorised: most of a history is CJK and lower case, and the first search folds all of it.
bool nothing_to_fold(const unsigned char* p, std::size_t n) {
    // There is no early exit, and each range takes one unsigned comparison: a byte below 'A' wraps
    // round to a large number and fails < 26. A lower-case letter such as C3 A9 counts as found
    // too, which costs a slower pass but changes nothing.
    unsigned found = 0;
    for (std::size_t k = 0; k < n; ++k)
        found |= static_cast<unsigned>(static_cast<unsigned char>(p[k] - 'A') < 26) |
                 static_cast<unsigned>(static_cast<unsigned char>(p[k] - 0xC3) < 3);
    return found == 0;
}

// `from` must be the start of a character. One byte is replaced by one and two by two, which keeps
// offsets into the original valid here.
void fold_in_place(std::string& out, std::size_t from) {
    constexpr std::size_t kBlock = 64;
    const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
    for (std::size_t i = from; i < out.size(); ++i) {
        // A block that passes holds no lead byte to fold, so no pair is cut at its end. When a
        // pair straddles a boundary, i steps over the multiple of 64 and the next block goes byte
        // by byte.
        if ((i - from) % kBlock == 0 && i + kBlock <= out.size() && nothing_to_fold(bytes + i, kBlock)) {
            i += kBlock - 1;
            continue;
        }
        const auto b = bytes[i];
        if (b >= 'A' && b <= 'Z') {
            out[i] = static_cast<char>(b + 32);
        } else if ((b == 0xC3 || b == 0xC4 || b == 0xC5) && i + 1 < out.size()) {
            const auto b2 = bytes[i + 1];
            if ((b2 & 0xC0) != 0x80) continue;
            char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (b2 & 0x3F);
            // U+00D7 is the multiplication sign, in the midst of the capitals. C3 89 is U+00C9,
            // becomes U+00E9 and is written back as C3 A9.
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
            else if (c >= 0x100) c = lower_extended_a(c);
            out[i] = static_cast<char>(0xC0 | (c >> 6));
            out[i + 1] = static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
}

}  // namespace

std::string fold_latin(std::string_view text) {
    std::string out(text);
    fold_in_place(out, 0);
    return out;
}

SharedIndex& shared_index() {
    static SharedIndex shared;
    return shared;
}

void release_shared_index() {
    auto& shared = shared_index();
    {
        // The caller must not hold this lock already. The block ends before malloc_trim, so other
        // users need not wait for the trimming.
        std::lock_guard lock(shared.lock);
        shared.index.release();
    }
    ::malloc_trim(0);
}

void refresh_shared(SharedIndex& shared) {
    if (auto path = history_file()) {
        shared.index.refresh(*path);
        return;
    }
    log::err("[stats] HOME 环境变量未设置,按空历史处理");
    shared.index.release();
}

void HistoryIndex::release() {
    // Carried across the reset, which would set the count back to 0 and could make an outdated
    // position look valid. An index that held nothing keeps its number.
    const auto generation = generation_ + ((!entries_.empty() || have_file_) ? 1 : 0);
    *this = HistoryIndex{};
    generation_ = generation;
}

Record HistoryIndex::record(std::size_t i) const {
    const Entry& e = entries_[i];
    Record r{e.ts, e.duration_ms, e.chars, std::string(text(i))};
    if (e.has_latency) r.latency_ms = e.latency_ms;
    if (e.polished >= 0) r.polished = e.polished == 1;
    return r;
}

// Folds just the texts added since the last call. The view holds until folded_ next changes.
std::string_view HistoryIndex::folded_arena() {
    if (const auto from = folded_.size(); from < texts_.size()) {
        folded_.append(texts_, from);
        fold_in_place(folded_, from);
    }
    return folded_;
}

std::string_view HistoryIndex::folded_text(std::size_t i) {
    return folded_arena().substr(entries_[i].text_at, entries_[i].text_size);
}

void HistoryIndex::add(Record&& r) {
    // text_size has 32 bits. The check comes before any change, so a skipped record is missing
    // from the totals as well.
    if (r.text.size() > std::numeric_limits<std::uint32_t>::max()) return;
    Entry e;
    e.ts = r.ts;
    e.duration_ms = r.duration_ms;
    e.chars = r.chars;
    e.has_latency = r.latency_ms.has_value();
    e.latency_ms = r.latency_ms.value_or(0);
    e.polished = r.polished ? static_cast<std::int8_t>(*r.polished) : std::int8_t{-1};
    e.text_at = texts_.size();
    e.text_size = static_cast<std::uint32_t>(r.text.size());
    texts_ += r.text;
    entries_.push_back(e);
    ++summary_.total_count;
    summary_.total_duration_ms = saturating_add(summary_.total_duration_ms, r.duration_ms);
    summary_.total_chars = saturating_add(summary_.total_chars, r.chars);
}

// Leaves summary_ to the caller. folded_ must be cut too: with texts cut to 1000 bytes and folded_
// left at 1040, folded_arena would take the next 40 bytes as done and keep the old ones.
void HistoryIndex::truncate_to(std::size_t count, std::size_t text_bytes) {
    entries_.resize(count);
    texts_.resize(text_bytes);
    if (folded_.size() > text_bytes) folded_.resize(text_bytes);
}

// Reads the bytes just before the end of the taken lines: at size 1000 with a tail of 64, from
// offset 936. A failed read counts as a mismatch and leads to a rebuild.
bool HistoryIndex::tail_matches(int fd) const {
    if (tail_.empty()) return true;
    std::string now(tail_.size(), '\0');
    return read_exact(fd, now.data(), now.size(), identity_.size - static_cast<off_t>(tail_.size())) && now == tail_;
}

void HistoryIndex::refresh(const std::filesystem::path& path) {
    parsed_bytes_ = 0;
    if (path != path_) {
        release();
        path_ = path;
    }
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) log::err("[stats] 读取 {} 失败,按空历史处理:{}", shown, os_error_text(errno));
        if (have_file_ || !entries_.empty()) {
            release();
            // release cleared the path; without it the next refresh would see a change of path.
            path_ = path;
        }
        return;
    }
    Closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;

    const bool same_file = have_file_ && st.st_dev == identity_.dev && st.st_ino == identity_.ino;
    const bool grown_or_same = same_file && st.st_size >= identity_.size && tail_matches(fd);
    const bool untouched = st.st_mtim.tv_sec == identity_.mtime.tv_sec && st.st_mtim.tv_nsec == identity_.mtime.tv_nsec;
    // At an unchanged size the time stamp is what reveals an edit; in a grown file it is expected
    // to differ. With 1000 bytes taken, 1080 and a matching tail means reading 80 more, while 1000
    // with a new time means a rebuild.
    if (!grown_or_same || (st.st_size == identity_.size && !untouched)) {
        rebuild(path);
    } else if (st.st_size != identity_.size || whole_entries_ != entries_.size()) {
        // Appended to since: the last line without "\n", if there was one, is read again with the rest.
        truncate_to(whole_entries_, whole_text_);
        // Otherwise an unterminated last record would be counted twice: with 10 whole records and
        // 1 such, the count goes from 11 back to 10 before the line is read again.
        summary_ = whole_summary_;
        identity_.mtime = st.st_mtim;
        read_from(fd, st.st_size, shown);
    }
    if (have_file_ && index_save_due(saved_bytes_, static_cast<std::uint64_t>(identity_.size))) save();
}

void HistoryIndex::rebuild(const std::filesystem::path& path) {
    const auto generation = generation_ + 1;
    *this = HistoryIndex{};
    generation_ = generation;
    path_ = path;
    const std::string shown = path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) log::err("[stats] 读取 {} 失败,按空历史处理:{}", shown, os_error_text(errno));
        return;
    }
    Closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    identity_ = {st.st_dev, st.st_ino, 0, st.st_mtim};
    have_file_ = true;
    // On success identity_.size is already past the described bytes: with 9000 of 10000 described,
    // read_from parses 1000. Otherwise it starts from 0.
    if (!load_saved(fd, st.st_size)) {
        // Records of about 80 bytes each; reserving saves the copies of a growing vector.
        entries_.reserve(static_cast<std::size_t>(st.st_size) / 64 + 1);
        texts_.reserve(static_cast<std::size_t>(st.st_size) / 2);
    }
    read_from(fd, st.st_size, shown);
}

bool HistoryIndex::read_from(int fd, off_t end, const std::string& shown) {
    HistoryReader reader([this](Record&& r) { add(std::move(r)); }, lines_);
    off_t at = identity_.size;
    const off_t start = at;
    off_t last_newline = -1;
    PrefixHash& hash = prefix_hash();
    char chunk[64 * 1024];
    bool utf8 = true;
    while (at < end && utf8) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, sizeof chunk));
        const ssize_t n = ::pread(fd, chunk, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log::err("[stats] 读取 {} 失败,按空历史处理:{}", shown, os_error_text(errno));
            release();
            return false;
        }
        // The file has become shorter since its size was taken; what was read so far is kept.
        if (n == 0) break;
        if (const void* nl = ::memrchr(chunk, '\n', static_cast<std::size_t>(n)))
            last_newline = at + (static_cast<const char*>(nl) - chunk);
        utf8 = reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        hash.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        at += n;
    }
    hash.drop_pending();
    // Everything up to the last "\n" has been taken; what follows is a line still being written or
    // cut short, read again next time.
    const auto whole_lines = reader.line_number();
    const auto whole_entries = entries_.size();
    const auto whole_text = texts_.size();
    const auto whole_summary = summary_;
    // May add a record for the unterminated line. It is visible at once but lies beyond the counts
    // noted above, so the next refresh can remove it.
    if (utf8) utf8 = reader.finish();
    if (!utf8) {
        log::err("[stats] 读取 {} 失败,按空历史处理:文件不是有效的 UTF-8 文本", shown);
        release();
        return false;
    }
    for (const auto& line : reader.bad_lines()) log::err("{}", line);
    if (last_newline >= 0) {
        // A "\n" at offset 149 gives a size of 150, where the next read begins. Without a new "\n"
        // the old roll-back point stands.
        identity_.size = last_newline + 1;
        lines_ = whole_lines;
        whole_entries_ = whole_entries;
        whole_text_ = whole_text;
        whole_summary_ = whole_summary;
        read_tail(fd);
    }
    parsed_bytes_ += static_cast<std::uint64_t>(at - start);
    return true;
}

void HistoryIndex::read_tail(int fd) {
    const auto keep = static_cast<off_t>(std::min<std::size_t>(kTailBytes, static_cast<std::size_t>(identity_.size)));
    tail_.assign(static_cast<std::size_t>(keep), '\0');
    if (!read_exact(fd, tail_.data(), tail_.size(), identity_.size - keep)) tail_.clear();
}

}  // namespace dictova::stats
