/*
 * Handles UTF-8 text by Unicode scalar rather than by byte: trimming, counting, cutting, quoting
 * and repairing, along with the debug form of durations. Nearly all of it rests on decode_at,
 * which consumes at least one byte at each step, so the loops over a string end even on invalid
 * input. An invalid sequence counts as one scalar and is written as U+FFFD wherever output is
 * built through append_utf8. Functions that return a string_view point into the caller's buffer,
 * which must outlive the result.
 */
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace voxlet_core::text {
namespace {

// "1.5" from 1 and 500'000'000 of 1'000'000'000: the fraction without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit) {
    std::string out = std::to_string(whole);
    if (fraction == 0) return out;
    out.push_back('.');
    // Each pass writes one digit and keeps the remainder, so leading zeros survive: 50'000'000 of
    // 1'000'000'000 gives 0, then 5, and with a whole part of 1 the result is "1.05".
    for (unit /= 10; fraction != 0 && unit != 0; unit /= 10) {
        out.push_back(static_cast<char>('0' + fraction / unit));
        fraction %= unit;
    }
    return out;
}

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    // U+FFFD when valid is false. A U+FFFD really present in the text has the same value, so only
    // the flag tells them apart.
    char32_t cp;
    std::size_t len;  // bytes consumed (at least 1)
    bool valid;
};

// One scalar at s[i]; an invalid sequence consumes its maximal valid prefix (at least one byte),
// the way lossy decoders substitute.
Decoded decode_at(std::string_view s, std::size_t i) {
    // The index must lie inside the string; callers check this before each call.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // Below 0xA0 the value would fit in two bytes, an overlong form.
        if (b0 == 0xE0) lo = 0xA0;
        // Above 0x9F lie the surrogates U+D800 to U+DFFF, which are not scalars.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // Below 0x90 the value would fit in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // Above 0x8F the value would pass U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
        // Only the bytes accepted so far are consumed, so the offending byte is decoded afresh: E4
        // BD 41 gives one replacement of length 2, then "A".
        if (i + j >= s.size()) return {kReplacement, j, false};
        const auto b = static_cast<unsigned char>(s[i + j]);
        if (b < lo || b > hi) return {kReplacement, j, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the last scalar before `end`: back over continuation bytes, at most three.
std::size_t last_start(std::string_view s, std::size_t end) {
    // Needs end > 0, or the subtraction would wrap around.
    std::size_t i = end - 1;
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
    // Only accept if decoding from there consumes exactly to `end`.
    auto d = decode_at(s, i);
    if (d.valid && i + d.len == end) return i;
    return end - 1;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto d = decode_at(s, b);
        if (!d.valid || !is_white_space(d.cp)) break;
        b += d.len;
    }
    return s.substr(b);
}

// The end is found by stepping backwards one scalar at a time; an invalid byte there counts as
// text and stops the trimming.
std::string_view trim(std::string_view s) {
    s = trim_start(s);
    std::size_t e = s.size();
    while (e > 0) {
        std::size_t start = last_start(s, e);
        auto d = decode_at(s, start);
        if (!d.valid || start + d.len != e || !is_white_space(d.cp)) break;
        e = start;
    }
    return s.substr(0, e);
}

bool non_blank(std::string_view s) { return !trim(s).empty(); }

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
    return n;
}

// Strings of four scalars or fewer would be shown whole by the preview, so they are hidden: "abcd"
// gives "<redacted>", "abcde" gives "abcd…".
std::string secret_preview(std::string_view s) {
    if (scalar_count(s) <= 4) return "<redacted>";
    std::string out;
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        auto d = decode_at(s, i);
        append_utf8(out, d.cp);
        i += d.len;
    }
    out += "…";
    return out;
}

// Picks the largest unit that keeps the whole part at 1 or more: 1'500'000 ns gives "1.5ms".
// Negative durations count as zero.
std::string debug_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "µs";
    return std::to_string(ns) + "ns";
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        i += d.len;
        // Each continue goes on with the outer loop, past the generic escape below; the index has
        // already moved on.
        switch (d.cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp < 0xA0) || d.cp == 0x2028 || d.cp == 0x2029) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        } else {
            append_utf8(out, d.cp);
        }
    }
    out += '"';
    return out;
}

std::string_view scalar_prefix(std::string_view s, std::size_t max_scalars) {
    std::size_t end = 0;
    // The cut falls between scalars, so a multi-byte character is never split.
    for (std::size_t n = 0; n < max_scalars && end < s.size(); ++n) end += decode_at(s, end).len;
    return s.substr(0, end);
}

std::string excerpt(std::string_view s, std::size_t max_scalars) {
    const auto shown = scalar_prefix(s, max_scalars);
    // The ellipsis stands outside the closing quote, showing that it is not part of the text.
    return shown.size() == s.size() ? debug_quote(s) : debug_quote(shown) + "…";
}

std::string clip(std::string_view s, std::size_t max_scalars) {
    const auto shown = scalar_prefix(s, max_scalars);
    return shown.size() == s.size() ? utf8_lossy(s) : utf8_lossy(shown) + "…";
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (d.valid) out.append(s.substr(i, d.len));
        else append_utf8(out, kReplacement);
        i += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

}  // namespace voxlet_core::text
