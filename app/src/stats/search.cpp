/*
 * Finds the records that contain all words of a query and serves them in pages. search() checks
 * the cursor, asks matching() for the hits in ascending index order, then walks backwards from the
 * cursor's position to fill one page. matching() splits the query with search_terms() and scans
 * the index's joined text for the first term only, testing the other terms inside each record it
 * hits. A cursor carries the index generation, so one issued under another generation is refused.
 */
#include "stats/search.hpp"

#include <fmt/format.h>

#include <string.h>

#include <algorithm>
#include <charconv>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// ASCII white space and the ideographic space an input method types between CJK words.
std::size_t space_at(std::string_view s, std::size_t i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    // 0xE3 is a lead byte in UTF-8, so a scan that moves byte by byte cannot match this in the
    // middle of another character.
    if (s.substr(i, 3) == "\xE3\x80\x80") return 3;
    return 0;
}

// The range is half open, so adjoining ranges share no record: ts 200 is in [200, 300) but not in
// [100, 200).
bool in_range(const HistoryIndex::Entry& e, const SearchFilter& f) {
    return (!f.from || e.ts >= *f.from) && (!f.to || e.ts < *f.to);
}

bool contains(std::string_view hay, std::string_view needle) {
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

std::string cursor_text(std::uint64_t generation, std::uint32_t before) {
    return fmt::format("{}-{}", generation, before);
}

// The record index a cursor stands for, if it is one of this history's.
std::optional<std::uint32_t> parse_cursor(std::string_view text, std::uint64_t generation) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::uint64_t g = 0;
    std::uint32_t before = 0;
    const auto gs = text.substr(0, dash), bs = text.substr(dash + 1);
    // from_chars stops at the first character that is not a digit, so comparing its end pointer
    // turns down trailing junk such as "7x".
    if (std::from_chars(gs.data(), gs.data() + gs.size(), g).ptr != gs.data() + gs.size() || gs.empty()) return std::nullopt;
    if (std::from_chars(bs.data(), bs.data() + bs.size(), before).ptr != bs.data() + bs.size() || bs.empty())
        return std::nullopt;
    if (g != generation) return std::nullopt;
    return before;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view words) {
    const std::string folded = fold_latin(words);
    std::vector<std::string> terms;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= folded.size();) {
        // A pretended space past the end closes the last word inside the loop: "ab  c" yields "ab"
        // at i = 2, nothing at i = 3 and "c" at i = 5.
        const std::size_t space = i < folded.size() ? space_at(folded, i) : 1;
        if (space == 0) {
            ++i;
            continue;
        }
        if (i > start) terms.emplace_back(folded.substr(start, i - start));
        i += space;
        start = i;
    }
    // Longest first: the rarest word found first leaves the fewest records to check for the rest.
    std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return terms;
}

std::vector<std::uint32_t> matching(HistoryIndex& index, const SearchFilter& filter) {
    const auto terms = search_terms(filter.words);
    std::vector<std::uint32_t> found;
    const std::size_t n = index.size();
    if (terms.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            if (in_range(index.entry(i), filter)) found.push_back(static_cast<std::uint32_t>(i));
        return found;
    }
    // One pass over all texts for the first word, then each hit's own text for the others.
    const std::string_view arena = index.folded_arena();
    const std::string_view first = terms.front();
    // pos and rec only move forward, so a record is found at most once and the result is in
    // ascending order, which the lower_bound in search() relies on.
    std::size_t pos = 0;
    std::size_t rec = 0;
    while (rec < n && pos < arena.size()) {
        const void* hit = ::memmem(arena.data() + pos, arena.size() - pos, first.data(), first.size());
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - arena.data());
        while (rec < n && index.entry(rec).text_at + index.entry(rec).text_size <= at) ++rec;
        if (rec == n) break;
        const auto& e = index.entry(rec);
        const std::size_t end = e.text_at + e.text_size;
        if (at + first.size() > end) {  // across two texts
            // With the texts "ab" and "cd" side by side, "bc" hits at 1 and ends at 3, past the
            // first text's end at 2. The scan resumes just one byte on, since a real hit may
            // overlap the false one.
            pos = at + 1;
            continue;
        }
        const std::string_view text = arena.substr(e.text_at, e.text_size);
        if (in_range(e, filter) &&
            std::all_of(terms.begin() + 1, terms.end(), [&](const std::string& t) { return contains(text, t); }))
            found.push_back(static_cast<std::uint32_t>(rec));
        // Further hits in the same text would add nothing, so it is left behind whether or not the
        // record passed.
        pos = end;
        ++rec;
    }
    return found;
}

Result<SearchPage> search(HistoryIndex& index, const SearchFilter& filter, const std::optional<std::string>& cursor,
                          std::size_t page_size) {
    // Without a cursor this is one past the newest record, so the page starts from the last match.
    std::uint32_t before = static_cast<std::uint32_t>(std::min<std::size_t>(index.size(), UINT32_MAX));
    if (cursor) {
        auto at = parse_cursor(*cursor, index.generation());
        if (!at) return Error("历史记录已变化,请重新搜索");
        before = std::min(before, *at);
    }
    const auto found = matching(index, filter);
    SearchPage page;
    page.total = found.size();
    // Matches older than the cursor, newest first.
    auto it = std::lower_bound(found.begin(), found.end(), before);
    while (it != found.begin() && page.results.size() < page_size) {
        --it;
        page.results.push_back(index.record(*it));
    }
    // The cursor names the last record handed out, and the next page starts strictly below it.
    // With matches 2, 5, 9, 12 and a page of 2, the first page is 12, 9 with a cursor ending in 9;
    // the second is 5, 2 with none.
    if (it != found.begin()) page.next_cursor = cursor_text(index.generation(), *it);
    return page;
}

}  // namespace dictova::stats
