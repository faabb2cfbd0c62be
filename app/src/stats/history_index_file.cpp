// The index on disk, history.idx beside the history. Little-endian, fixed width:
//   header   "DVHISTIX", u32 version, u32 bytes per entry,
//            u64 history bytes described, u64 lines in them, u64 XXH3-64 of those bytes,
//            u64 entries, u64 text bytes, u64 count, duration_ms and chars (the summary)
//   entries  u64 ts, duration_ms, chars, latency_ms; u32 text size; u8 flags
//   texts    back to back
//   u64      XXH3-64 of everything before it
// The history's own bytes are what it is checked against, so a copy of the folder keeps it usable
// and an edit anywhere in the described part, whatever its length or time stamp, discards it.
#include "stats/descriptor.hpp"
#include "stats/history_index.hpp"
#include "stats/prefix_hash.hpp"
#include "voxlet_core/files.hpp"
#include "voxlet_core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace dictova::stats {

namespace log = voxlet_core::log;

namespace {

constexpr std::array<char, 8> kMagic{'D', 'V', 'H', 'I', 'S', 'T', 'I', 'X'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 4 + 4 + 8 * 8;
constexpr std::size_t kEntrySize = 4 * 8 + 4 + 1;
constexpr std::size_t kChecksumSize = 8;

enum Flags : std::uint8_t { kHasLatency = 1, kPolishedKnown = 2, kPolished = 4 };

// Below this the part the file lacks costs next to nothing to parse at a start (about 400 records).
constexpr std::uint64_t kMinUnsaved = 64 * 1024;
constexpr std::uint64_t kUnsavedShare = 16;

template <typename T>
void put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T>
T get(const char* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    return static_cast<T>(value);
}

struct Header {
    std::uint64_t history_bytes = 0;
    std::uint64_t history_lines = 0;
    std::uint64_t history_hash = 0;
    std::uint64_t entries = 0;
    std::uint64_t text_bytes = 0;
    Summary summary;
};

void put_header(std::string& out, const Header& h) {
    out.append(kMagic.data(), kMagic.size());
    put(out, kVersion);
    put(out, static_cast<std::uint32_t>(kEntrySize));
    for (const std::uint64_t v : {h.history_bytes, h.history_lines, h.history_hash, h.entries, h.text_bytes,
                                  h.summary.total_count, h.summary.total_duration_ms, h.summary.total_chars})
        put(out, v);
}

// The header of an index of this version whose parts add up to `file_size` bytes.
std::optional<Header> parse_header(const char* at, std::uint64_t file_size) {
    if (std::memcmp(at, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    at += kMagic.size();
    if (get<std::uint32_t>(at) != kVersion || get<std::uint32_t>(at + 4) != kEntrySize) return std::nullopt;
    at += 8;
    std::uint64_t v[8];
    for (auto& field : v) {
        field = get<std::uint64_t>(at);
        at += 8;
    }
    const Header h{v[0], v[1], v[2], v[3], v[4], {v[5], v[6], v[7]}};
    if (file_size < kHeaderSize + kChecksumSize || h.summary.total_count != h.entries) return std::nullopt;
    const std::uint64_t room = file_size - kHeaderSize - kChecksumSize;
    if (h.entries > room / kEntrySize || h.entries * kEntrySize + h.text_bytes != room) return std::nullopt;
    return h;
}

void put_entry(std::string& out, const HistoryIndex::Entry& e) {
    put(out, e.ts);
    put(out, e.duration_ms);
    put(out, e.chars);
    put(out, e.latency_ms);
    put(out, e.text_size);
    std::uint8_t flags = e.has_latency ? kHasLatency : 0;
    if (e.polished >= 0) flags |= kPolishedKnown | (e.polished == 1 ? kPolished : 0);
    out += static_cast<char>(flags);
}

std::optional<HistoryIndex::Entry> parse_entry(const char* at, std::uint64_t text_at) {
    HistoryIndex::Entry e;
    e.ts = get<std::uint64_t>(at);
    e.duration_ms = get<std::uint64_t>(at + 8);
    e.chars = get<std::uint64_t>(at + 16);
    e.latency_ms = get<std::uint64_t>(at + 24);
    e.text_size = get<std::uint32_t>(at + 32);
    const auto flags = static_cast<std::uint8_t>(at[36]);
    if ((flags & ~(kHasLatency | kPolishedKnown | kPolished)) != 0 || ((flags & kPolished) && !(flags & kPolishedKnown)))
        return std::nullopt;
    e.has_latency = (flags & kHasLatency) != 0;
    e.polished = (flags & kPolishedKnown) ? static_cast<std::int8_t>((flags & kPolished) ? 1 : 0) : std::int8_t{-1};
    e.text_at = text_at;
    return e;
}

}  // namespace

void PrefixHashDeleter::operator()(PrefixHash* hash) const { delete hash; }

PrefixHash& HistoryIndex::prefix_hash() {
    if (!hash_) hash_.reset(new PrefixHash);
    return *hash_;
}

std::filesystem::path index_file_for(const std::filesystem::path& history) {
    auto file = history;
    return file.replace_extension(".idx");
}

bool index_save_due(std::uint64_t saved_bytes, std::uint64_t whole_bytes) {
    if (whole_bytes == 0) return false;
    if (saved_bytes == 0 || saved_bytes > whole_bytes) return true;
    return whole_bytes - saved_bytes >= std::max(kMinUnsaved, whole_bytes / kUnsavedShare);
}

bool HistoryIndex::load_saved(int history_fd, off_t size) {
    const auto file = index_file_for(path_);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Closer closer{fd};
    struct stat st {};
    char head[kHeaderSize];
    if (::fstat(fd, &st) != 0 || !read_exact(fd, head, sizeof head, 0)) return false;
    const auto header = parse_header(head, static_cast<std::uint64_t>(st.st_size));
    const auto discard = [&](const char* why) {
        log::out("[stats] 不用历史索引 {}({}),重新读取历史", file.string(), why);
        entries_ = {};
        texts_ = {};
        hash_.reset();
        return false;
    };
    if (!header) return discard("文件损坏或版本不同");
    if (header->history_bytes > static_cast<std::uint64_t>(size)) return discard("历史比索引短");

    // The described bytes must be the history's beginning, byte for byte.
    auto& hash = prefix_hash();
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t at = 0; at < header->history_bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), header->history_bytes - at));
        if (!read_exact(history_fd, chunk.data(), n, static_cast<off_t>(at))) return discard("读取历史失败");
        hash.feed(std::string_view(chunk.data(), n));
        at += n;
    }
    hash.drop_pending();
    if (hash.digest() != header->history_hash) return discard("历史已改动");

    Hash checksum;
    checksum.update(std::string_view(head, sizeof head));
    entries_.reserve(header->entries);
    off_t at = kHeaderSize;
    std::uint64_t text_at = 0;
    const std::size_t per_chunk = chunk.size() / kEntrySize;
    for (std::uint64_t left = header->entries; left > 0;) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(per_chunk, left));
        if (!read_exact(fd, chunk.data(), k * kEntrySize, at)) return discard("读取失败");
        checksum.update(std::string_view(chunk.data(), k * kEntrySize));
        for (std::size_t i = 0; i < k; ++i) {
            auto e = parse_entry(chunk.data() + i * kEntrySize, text_at);
            if (!e) return discard("文件损坏");
            text_at += e->text_size;
            entries_.push_back(*e);
        }
        at += static_cast<off_t>(k * kEntrySize);
        left -= k;
    }
    if (text_at != header->text_bytes) return discard("文件损坏");
    texts_.resize(header->text_bytes);
    char sum[kChecksumSize];
    if (!read_exact(fd, texts_.data(), texts_.size(), at) ||
        !read_exact(fd, sum, sizeof sum, at + static_cast<off_t>(texts_.size())))
        return discard("读取失败");
    checksum.update(texts_);
    if (checksum.digest() != get<std::uint64_t>(sum)) return discard("校验和不符");

    identity_.size = static_cast<off_t>(header->history_bytes);
    lines_ = header->history_lines;
    whole_entries_ = entries_.size();
    whole_text_ = texts_.size();
    summary_ = whole_summary_ = header->summary;
    saved_bytes_ = header->history_bytes;
    read_tail(history_fd);
    return true;
}

void HistoryIndex::save() {
    // Not tried again before as much more has been appended, should writing fail.
    saved_bytes_ = static_cast<std::uint64_t>(identity_.size);
    std::string bytes;
    bytes.reserve(kHeaderSize + whole_entries_ * kEntrySize + whole_text_ + kChecksumSize);
    put_header(bytes, {saved_bytes_, lines_, prefix_hash().digest(), whole_entries_, whole_text_, whole_summary_});
    for (std::size_t i = 0; i < whole_entries_; ++i) put_entry(bytes, entries_[i]);
    bytes.append(texts_, 0, whole_text_);
    put(bytes, XXH3_64bits(bytes.data(), bytes.size()));
    const auto file = index_file_for(path_);
    if (auto written = voxlet_core::fs::write_atomically(file, bytes, 0600); !written)
        log::err("[stats] 写入历史索引失败(下次启动将重新读取整个历史):{:#}", written.error());
}

}  // namespace dictova::stats
