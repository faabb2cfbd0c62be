/*
 * Cleans the user's word lists before they are stored or sent, and rewrites a finished text by the
 * replacement rules. The hotword functions share one normalizing step and differ in what they do
 * over the token limit: one refuses the list, the other shortens it. Replacement cuts the text
 * into pieces that point into the original string, so later rules can skip what earlier ones wrote
 * and still see the original neighbours. The helpers decode single UTF-8 code points next to a
 * match to decide whether it stands alone as a word.
 */
#include "vocab/vocab.hpp"

#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace dictova::vocab {

using voxlet_core::Error;
using voxlet_core::Result;
using voxlet_core::asr::hotword_tokens;
using voxlet_core::asr::kHotwordTokenLimit;

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that starts at `at`; nothing at the end. An invalid sequence reads as U+FFFD.
std::optional<char32_t> code_point_at(std::string_view s, std::size_t at) {
    if (at >= s.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) return lead;
    // A stray continuation byte (0x80 to 0xBF) gets length 0 and so reads as U+FFFD, as does a
    // sequence cut off by the end of the string.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > s.size()) return U'\uFFFD';
    // The mask keeps the payload bits of the lead byte. For C3 A9, length 2 gives mask 0x1F, so 3
    // remains, and (3 << 6) | 0x29 is U+00E9.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if (!is_continuation(b)) return U'\uFFFD';
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

// The code point that ends just before `at`; nothing at the start.
std::optional<char32_t> code_point_before(std::string_view s, std::size_t at) {
    if (at == 0) return std::nullopt;
    // Steps back over continuation bytes, looking at no more than four bytes in total, the longest
    // sequence the decoder reads.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    return code_point_at(s, start);
}

// Letters and digits of the alphabetic scripts, where words are set apart by spaces and
// punctuation; CJK characters are not, so their rules match anywhere.
bool is_word_char(std::optional<char32_t> cp) {
    // The edge of the text counts as a word boundary.
    if (!cp) return false;
    const char32_t c = *cp;
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Latin letters with diacritics without the multiplication and division signs, then Greek and
    // Cyrillic. U+FFFD falls outside both ranges, so broken bytes act as a boundary.
    return (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x52F);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares bytes and folds only ASCII letters, so accented letters must match exactly even when
// case is ignored.
bool same_at(std::string_view text, std::size_t at, std::string_view heard, bool match_case) {
    if (at + heard.size() > text.size()) return false;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const char a = text[at + i], b = heard[i];
        if (match_case ? a != b : ascii_lower(a) != ascii_lower(b)) return false;
    }
    return true;
}

// A stretch of the result: either original text not yet taken by a rule, or a rule's output.
struct Piece {
    std::size_t begin = 0, end = 0;  // in the original text, while not written
    std::optional<std::string> written;
};

}  // namespace

std::vector<std::string> normalize_hotwords(std::span<const std::string> hotwords) {
    std::vector<std::string> out;
    for (const auto& w : hotwords) {
        std::string word(voxlet_core::text::trim(w));
        // Repeats are compared after trimming and with case, so "Foo" and "foo" both stay.
        if (word.empty() || std::find(out.begin(), out.end(), word) != out.end()) continue;
        out.push_back(std::move(word));
    }
    return out;
}

Result<std::vector<std::string>> checked_hotwords(std::span<const std::string> hotwords) {
    auto words = normalize_hotwords(hotwords);
    for (const auto& w : words)
        if (!voxlet_core::text::is_valid_utf8(w)) return Error("热词里有无法识别的字符");
    if (const auto used = hotword_tokens(words); used > kHotwordTokenLimit)
        return Error::format("热词太多:约占 {} 个词元,识别服务最多收 {} 个,请删掉一些再保存", used,
                             kHotwordTokenLimit);
    return words;
}

std::vector<std::string> fitting_hotwords(std::span<const std::string> hotwords) {
    // Entries go from the end and the rest is counted again each time, so the earliest words
    // survive; the result may be empty.
    auto words = normalize_hotwords(hotwords);
    while (!words.empty() && hotword_tokens(words) > kHotwordTokenLimit) words.pop_back();
    return words;
}

Result<std::vector<Replacement>> checked_replacements(std::span<const Replacement> rules) {
    std::vector<Replacement> out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Trimming comes before the empty checks, so a side of nothing but blanks is refused too.
        Replacement r{std::string(voxlet_core::text::trim(rules[i].heard)),
                      std::string(voxlet_core::text::trim(rules[i].written)), rules[i].match_case};
        if (!voxlet_core::text::is_valid_utf8(r.heard) || !voxlet_core::text::is_valid_utf8(r.written))
            return Error::format("替换规则第 {} 条有无法识别的字符", i + 1);
        if (r.heard.empty()) return Error::format("替换规则第 {} 条:「听到」不能为空", i + 1);
        if (r.written.empty()) return Error::format("替换规则第 {} 条:「写成」不能为空", i + 1);
        out.push_back(std::move(r));
    }
    return out;
}

std::string apply_replacements(std::span<const Replacement> rules, std::string_view text) {
    std::vector<Piece> pieces{{0, text.size(), std::nullopt}};
    for (const auto& rule : rules) {
        if (rule.heard.empty()) continue;
        // Each edge is judged by itself: "C++" needs a boundary before the C but none after the
        // last plus sign.
        const bool word_start = is_word_char(code_point_at(rule.heard, 0));
        const bool word_end = is_word_char(code_point_before(rule.heard, rule.heard.size()));
        std::vector<Piece> next;
        for (const auto& piece : pieces) {
            if (piece.written) {
                next.push_back(piece);
                continue;
            }
            std::size_t from = piece.begin;
            // The search stops at the end of the piece, so a match cannot reach into text that a
            // rule has already replaced. With a→b and then b→c, "a b" becomes "b c": the first b
            // is output and is skipped.
            for (std::size_t at = piece.begin; at + rule.heard.size() <= piece.end; ++at) {
                const std::size_t after = at + rule.heard.size();
                if (!same_at(text, at, rule.heard, rule.match_case)) continue;
                if (word_start && is_word_char(code_point_before(text, at))) continue;
                if (word_end && is_word_char(code_point_at(text, after))) continue;
                if (at > from) next.push_back({from, at, std::nullopt});
                next.push_back({at, after, rule.written});
                from = after;
                // The loop's own increment then lands on `after`, so matches do not overlap: "天天"
                // in "天天天" matches once and leaves the last character.
                at = after - 1;
            }
            if (from < piece.end) next.push_back({from, piece.end, std::nullopt});
        }
        pieces = std::move(next);
    }
    std::string out;
    for (const auto& p : pieces) out += p.written ? *p.written : text.substr(p.begin, p.end - p.begin);
    return out;
}

}  // namespace dictova::vocab
