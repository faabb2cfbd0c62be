#pragma once
// Finding dictations again: words matched anywhere in a record's text (CJK as it is, Latin letters
// in either case), optionally within a time range, newest first, a page at a time.

#include "stats/history_index.hpp"
#include "voxlet_core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::stats {

struct SearchFilter {
    std::string words;                  // split at white space; every word must occur
    std::optional<std::uint64_t> from{};  // seconds since the epoch, inclusive
    std::optional<std::uint64_t> to{};    // seconds since the epoch, exclusive
};

// The folded words of a query, in order, without empty ones.
std::vector<std::string> search_terms(std::string_view words);

// The records that match, by their place in the index, oldest first.
std::vector<std::uint32_t> matching(HistoryIndex& index, const SearchFilter& filter);

struct SearchPage {
    std::uint64_t total = 0;     // matches in the whole history
    std::vector<Record> results;  // newest first
    std::optional<std::string> next_cursor;  // where the next page starts; none after the last
};

inline constexpr std::size_t kSearchPageSize = 50;

// One page of matches after `cursor` (none: the newest ones). A cursor from before the history was
// rewritten, or one never handed out, is refused.
voxlet_core::Result<SearchPage> search(HistoryIndex& index, const SearchFilter& filter,
                                       const std::optional<std::string>& cursor,
                                       std::size_t page_size = kSearchPageSize);

}  // namespace dictova::stats
