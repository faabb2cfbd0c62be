/*
 * Checks that secrets are printed as a short preview or not at all, both alone and inside a type
 * that holds one. A key goes through Masked inside the debug function, and the formatter built on
 * it gives that text for each spec.
 */
#include "voxlet_core/masked.hpp"

#include <gtest/gtest.h>

namespace {

using voxlet_core::Masked;

struct Vault {
    std::string name;
    std::string key;
};

std::string debug(const Vault& v) {
    return fmt::format("Vault {{ name: {}, key: {:?} }}", voxlet_core::text::debug_quote(v.name), Masked(v.key));
}

}  // namespace

// A specialization must sit in a namespace enclosing fmt, so the unnamed namespace is closed
// around it.
template <>
struct fmt::formatter<Vault> : voxlet_core::MaskedFormatter<Vault> {};

namespace {

TEST(Masked, ShowsAtMostAPreviewAndHiddenShowsNothing) {
    struct Case {
        Masked masked;
        std::string plain, quoted;
    };
    // Up to four characters are hidden completely; longer texts show their first four.
    const Case cases[] = {
        {Masked("sk-123456"), "sk-1…", "\"sk-1…\""},   {Masked("abcd"), "<redacted>", "\"<redacted>\""},
        {Masked(""), "<redacted>", "\"<redacted>\""},  {Masked("密钥很长的"), "密钥很长…", "\"密钥很长…\""},
        {Masked("ab\"c\nd"), "ab\"c…", R"("ab\"c…")"}, {Masked::hidden(), "<redacted>", "\"<redacted>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(fmt::format("{}", c.masked), c.plain);
        EXPECT_EQ(fmt::format("{:?}", c.masked), c.quoted);
    }
}

TEST(Masked, ATypeWithSecretsPrintsTheSameMaskedTextForEverySpec) {
    const Vault v{"主", "top-secret-key"};
    const std::string expected = R"(Vault { name: "主", key: "top-…" })";
    EXPECT_EQ(fmt::format("{}", v), expected);
    EXPECT_EQ(fmt::format("{:?}", v), expected);
    EXPECT_EQ(fmt::format("{}", v).find("secret"), std::string::npos);
}

}  // namespace
