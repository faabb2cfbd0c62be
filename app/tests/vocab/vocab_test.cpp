// The user's own words: which replacement rules apply where, and how hotwords are kept and measured.

#include "vocab/vocab.hpp"

#include "voxlet_core/asr/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dictova::vocab::Replacement;
namespace vocab = dictova::vocab;

// Each rule claims places in the original text, in list order, and nothing a rule has written is
// searched again. So 甲乙 becomes 乙丙, not 丙丙, and 大学 listed first takes its place in 北京大学 although
// the longer rule would start earlier. A Latin or digit edge of a rule needs a word boundary,
// while a CJK edge matches anywhere: G点 is found in G点子 but not in AG点. Neighbours are judged in
// the original as well: san is whole after 张, though 张 turns into Zhang.
TEST(Replacements, TableOfCases) {
    const struct {
        const char* name;
        std::vector<Replacement> rules;
        std::string text;
        std::string expected;
    } rows[] = {
        {"no rules", {}, "照原样", "照原样"},
        {"CJK exact text, anywhere", {{"豆包", "Doubao"}}, "用豆包听写豆包", "用Doubao听写Doubao"},
        {"Latin whole words only", {{"cat", "dog"}}, "cat concat cats cat.", "dog concat cats dog."},
        {"Latin case ignored, written as the rule says", {{"github", "GitHub"}}, "Github GITHUB github", "GitHub GitHub GitHub"},
        {"Latin case kept when the rule asks", {{"US", "United States", true}}, "us US", "us United States"},
        {"Latin word beside CJK is whole", {{"ok", "OK"}}, "好的ok吧okay", "好的OK吧okay"},
        {"digits are part of a word", {{"v2", "V2"}}, "v2 v20 1v2", "V2 v20 1v2"},
        {"accented letters belong to the word", {{"cafe", "café"}}, "cafe caféx cafeé", "café caféx cafeé"},
        {"mixed-script rule: Latin edge whole, CJK edge exact", {{"G点", "G 点"}}, "G点 AG点 G点子", "G 点 AG点 G 点子"},
        {"earlier rule wins an overlap", {{"北京大学", "北大"}, {"大学", "高校"}}, "北京大学和大学", "北大和高校"},
        {"listed order decides, not length", {{"大学", "高校"}, {"北京大学", "北大"}}, "北京大学", "北京高校"},
        {"output never rematched by a later rule", {{"甲", "乙"}, {"乙", "丙"}}, "甲乙", "乙丙"},
        {"output never rematched by itself", {{"a", "a a"}}, "a", "a a"},
        {"output that completes another's input stays", {{"x", "foo"}, {"foo bar", "baz"}}, "x bar", "foo bar"},
        {"whole-word test sees the original neighbours", {{"张", "Zhang"}, {"san", "San"}}, "张san", "ZhangSan"},
        {"non-overlapping repeats", {{"aa", "b"}}, "aaa aa", "aaa b"},
        {"CJK repeats", {{"哈哈", "😄"}}, "哈哈哈", "😄哈"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vocab::apply_replacements(row.rules, row.text), row.expected);
    }
}

// A refusal names the rule by its place, counted from 1. Text is trimmed before the test for
// emptiness, so a rule of blanks fails like an empty one.
TEST(Replacements, EmptyOrUnreadableRulesAreRefusedByPlace) {
    const struct {
        std::vector<Replacement> rules;
        std::string error;  // empty: accepted
    } rows[] = {
        {{{" 豆包 ", " Doubao "}}, ""},
        {{{"a", "b"}, {"  ", "c"}}, "替换规则第 2 条:「听到」不能为空"},
        {{{"a", ""}}, "替换规则第 1 条:「写成」不能为空"},
        {{{"\xff", "b"}}, "替换规则第 1 条有无法识别的字符"},
    };
    for (const auto& row : rows) {
        auto checked = vocab::checked_replacements(row.rules);
        if (row.error.empty()) {
            ASSERT_TRUE(checked);
            // The one accepted row must come back trimmed on both sides; another accepted row
            // would need its own expectation here.
            EXPECT_EQ(checked->front(), (Replacement{"豆包", "Doubao"}));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), row.error);
        }
    }
}

TEST(Hotwords, KeptTrimmedWithoutBlanksOrRepeatsAndRefusedBeyondTheLimit) {
    // The second 张三 is a repeat only once the first is trimmed, and the first keeps its place.
    EXPECT_EQ(vocab::normalize_hotwords(std::vector<std::string>{" 张三 ", "", "  ", "Dictova", "张三"}),
              (std::vector<std::string>{"张三", "Dictova"}));

    std::vector<std::string> many;
    for (int i = 0; i < 60; ++i) many.push_back("词" + std::to_string(i));  // two tokens each
    auto refused = vocab::checked_hotwords(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "热词太多:约占 120 个词元,识别服务最多收 100 个,请删掉一些再保存");

    // Cuts the list down instead of refusing it: at two tokens a word, the limit of 100 leaves 50
    // of the 60.
    const auto fitting = vocab::fitting_hotwords(many);
    EXPECT_EQ(fitting.size(), 50u);
    EXPECT_LE(voxlet_core::asr::hotword_tokens(fitting), voxlet_core::asr::kHotwordTokenLimit);
    // These 50 words use exactly 100 tokens, so the limit itself is still allowed.
    ASSERT_TRUE(vocab::checked_hotwords(fitting));
}
