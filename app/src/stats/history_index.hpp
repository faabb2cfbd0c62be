#pragma once
// What the statistics page and the history search read, kept between calls so that a page that
// asks again does not parse the whole file again. history.jsonl stays the only source of truth:
// each use looks at the file first, parses only what was appended since, and starts over when the
// file was replaced, shortened or edited by hand.
//
// A copy of the index is kept on disk beside the history (history.idx), so that the first use after
// a start need not parse the whole file either. It names the bytes it was made from by their
// length and a hash; whenever those bytes are no longer the history's beginning it is ignored.

#include "stats/stats.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::stats {

class PrefixHash;
struct PrefixHashDeleter {
    void operator()(PrefixHash* hash) const;
};

class HistoryIndex {
public:
    // One record without its text, which lies in the text arena.
    struct Entry {
        std::uint64_t ts = 0;
        std::uint64_t duration_ms = 0;
        std::uint64_t chars = 0;
        std::uint64_t latency_ms = 0;
        std::uint64_t text_at = 0;
        std::uint32_t text_size = 0;
        bool has_latency = false;
        std::int8_t polished = -1;  // -1 unknown, 0 raw, 1 polished
    };

    // Brings the index in line with the file at `path` (a missing file is an empty history).
    void refresh(const std::filesystem::path& path);
    // Lets go of everything; the next refresh reads the file again.
    void release();

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t i) const { return entries_[i]; }
    std::string_view text(std::size_t i) const { return {texts_.data() + entries_[i].text_at, entries_[i].text_size}; }
    // The text folded for matching (fold_latin), same byte positions as text().
    std::string_view folded_text(std::size_t i);
    Record record(std::size_t i) const;
    const Summary& summary() const { return summary_; }
    // Changes whenever records other than newly appended ones may have changed: an index into the
    // records stays valid for as long as the generation does.
    std::uint64_t generation() const { return generation_; }
    // All folded texts back to back, and where each begins (entry(i).text_at).
    std::string_view folded_arena();
    // Bytes of the history the last refresh parsed (the rest came from memory or the index file).
    std::uint64_t parsed_bytes() const { return parsed_bytes_; }

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;  // bytes of whole lines taken (up to and including the last "\n")
        timespec mtime{};
    };

    void rebuild(const std::filesystem::path& path);
    // Reads the file from `identity_.size` on; false when it is not UTF-8.
    bool read_from(int fd, off_t end, const std::string& shown);
    void add(Record&& r);
    void truncate_to(std::size_t count, std::size_t text_bytes);
    bool tail_matches(int fd) const;
    void read_tail(int fd);
    // Takes the index file when it describes the beginning of the open history (`size` bytes).
    bool load_saved(int history_fd, off_t size);
    void save();

    PrefixHash& prefix_hash();

    std::filesystem::path path_;
    Identity identity_;
    bool have_file_ = false;
    std::string tail_;  // the last bytes of the taken lines, to tell an append from an edit
    std::size_t lines_ = 0;
    // Records and text bytes of the whole lines; a last line without "\n" comes after them and is
    // read again each time.
    std::size_t whole_entries_ = 0;
    std::size_t whole_text_ = 0;
    Summary whole_summary_;
    std::vector<Entry> entries_;
    std::string texts_;
    std::string folded_;  // made on the first search; folded_.size() <= texts_.size()
    Summary summary_;
    std::uint64_t generation_ = 0;
    std::uint64_t parsed_bytes_ = 0;
    // The history bytes the index file describes (0: none written or taken).
    std::uint64_t saved_bytes_ = 0;
    // The hash of the lines taken, carried on as lines are appended: what the index file names its
    // history by. None yet: nothing hashed.
    std::unique_ptr<PrefixHash, PrefixHashDeleter> hash_;
};

// history.idx beside `history`.
std::filesystem::path index_file_for(const std::filesystem::path& history);

// Whether the index file is worth writing again: `whole_bytes` of the history are taken in memory,
// the file describes the first `saved_bytes` (0: none). Rewritten once the part it lacks is a fair
// share of the history, so a start parses little and a dictation alone never writes it.
bool index_save_due(std::uint64_t saved_bytes, std::uint64_t whole_bytes);

// The process's one index and the lock that guards it.
struct SharedIndex {
    std::mutex lock;
    HistoryIndex index;
};
SharedIndex& shared_index();

// Lets go of the shared index's memory (handed back to the system); the next use reads the file.
void release_shared_index();

// Brings the shared index in line with this user's history.jsonl (the lock held).
void refresh_shared(SharedIndex& shared);

// Runs `use` on the shared index, up to date, under its lock.
template <typename F>
auto with_history(F&& use) {
    auto& shared = shared_index();
    std::lock_guard lock(shared.lock);
    refresh_shared(shared);
    return use(shared.index);
}

// The folding used to match: ASCII and the Latin-1 and Latin Extended-A letters to lower case,
// keeping every character's UTF-8 length, so positions in the folded text are positions in the
// original. Everything else (CJK, emoji) as it is.
std::string fold_latin(std::string_view text);

}  // namespace dictova::stats
