/*
 * Checks the text helpers: trimming, counting, previews of secrets, quoting, UTF-8 repair,
 * durations and excerpts. Lengths are counted in characters and not bytes, and malformed bytes go
 * through most tables because the helpers must accept them. Most tests are tables of input and
 * expected text.
 */
#include "voxlet_core/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace t = voxlet_core::text;

TEST(Text, TrimAndBlankUseTheWholeWhiteSpaceSet) {
    struct Case {
        std::string in, trimmed;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\u3000\u00a0你好\u2028\n", "你好"},
        {"\t\r\n\v\f", ""},
        {"\u200b", "\u200b"},  // zero-width space is not White_Space
        {"\xff x \xfe", "\xff x \xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(t::trim(c.in), c.trimmed);
        // A text is non-blank exactly when trimming leaves something, so one table serves both
        // functions.
        EXPECT_EQ(t::non_blank(c.in), !c.trimmed.empty());
    }
}

TEST(Text, ScalarCountAndSecretPreview) {
    EXPECT_EQ(t::scalar_count("abc"), 3u);
    EXPECT_EQ(t::scalar_count("你好😀"), 3u);
    EXPECT_EQ(t::scalar_count("\xe4\xbd"), 1u);  // truncated sequence counts once
    EXPECT_EQ(t::secret_preview(""), "<redacted>");
    EXPECT_EQ(t::secret_preview("abcd"), "<redacted>");
    EXPECT_EQ(t::secret_preview("abcde"), "abcd…");
    EXPECT_EQ(t::secret_preview("密钥很长的"), "密钥很长…");
    // Each bad byte counts as one character, so five are long enough for a preview of four
    // replacement characters.
    EXPECT_EQ(t::secret_preview("\xff\xff\xff\xff\xff"), "\uFFFD\uFFFD\uFFFD\uFFFD…");
}

TEST(Text, DebugQuoteEscapesOnlyWhatMustBe) {
    EXPECT_EQ(t::debug_quote("润色失败,已用原文"), "\"润色失败,已用原文\"");
    EXPECT_EQ(t::debug_quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
    // Control characters without a short escape are written as their hexadecimal code in braces.
    EXPECT_EQ(t::debug_quote(std::string("\x1b\x7f", 2)), R"("\u{1b}\u{7f}")");
    EXPECT_EQ(t::debug_quote("\xff"), "\"\uFFFD\"");
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
    EXPECT_EQ(t::utf8_lossy("ok"), "ok");
    EXPECT_EQ(t::utf8_lossy("a\xffz"), "a\uFFFDz");
    // Each of the three bytes is replaced separately.
    EXPECT_EQ(t::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_TRUE(t::is_valid_utf8("你好"));
    // An overlong encoding of zero is rejected although its byte pattern looks like a two-byte
    // sequence.
    EXPECT_FALSE(t::is_valid_utf8("\xc0\x80"));
}

TEST(Text, DebugDurationPicksTheLargestUnitAndDropsTrailingZeros) {
    using namespace std::chrono_literals;
    // Seconds are the largest unit, so five minutes stay 300s. A fraction keeps up to nine digits
    // without trailing zeros, and a negative duration is shown as zero.
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {8s, "8s"},
        {1500ms, "1.5s"},
        {10s, "10s"},
        {std::chrono::minutes(5), "300s"},
        {1s + 1ns, "1.000000001s"},
        {1001ms, "1.001s"},
        {999ms, "999ms"},
        {300ms, "300ms"},
        {1ms, "1ms"},
        {2500us, "2.5ms"},
        {250us, "250\u00b5s"},
        {1us, "1\u00b5s"},
        {1234ns, "1.234\u00b5s"},
        {999ns, "999ns"},
        {10ns, "10ns"},
        {0ns, "0ns"},
        {-5s, "0ns"},
    };
    for (const auto& [d, text] : cases) {
        SCOPED_TRACE(d.count());
        EXPECT_EQ(t::debug_duration(d), text);
    }
}

TEST(Text, ExcerptQuotesAShortPrefixCutBetweenCharacters) {
    const std::string eighty(80, 'a');
    // The limit counts characters of the input, before escaping: with 4, the text {"a" is kept
    // whole although its quotes take two characters each in the output. The ellipsis stands
    // outside the quotes and appears only when something was cut.
    const struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"", 80, "\"\""},
        {eighty, 80, "\"" + eighty + "\""},
        {eighty + "b", 80, "\"" + eighty + "\"…"},
        {"你好世界", 2, "\"你好\"…"},
        {"你好", 2, "\"你好\""},
        {"😀x", 1, "\"😀\"…"},
        {"{\"a\":\n1}", 4,
         R"("{\"a\"")"
         "…"},
        {"\xe4\xbd\xa0\xe4\xbd", 1, "\"你\"…"},
        {"\xff\xfe"
         "abc",
         2, "\"\uFFFD\uFFFD\"…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto out = t::excerpt(c.in, c.max);
        EXPECT_EQ(out, c.out);
        // Must hold for malformed input as well, since bad bytes are replaced before the text is
        // returned.
        EXPECT_TRUE(t::is_valid_utf8(out));
    }
    const std::string huge(400'000, '[');
    // Without a second argument the limit is 80 characters.
    EXPECT_EQ(t::excerpt(huge), "\"" + std::string(80, '[') + "\"…");
}
