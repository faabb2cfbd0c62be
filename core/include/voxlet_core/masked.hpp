#pragma once
// Secrets in printed form. A Masked keeps only what may be shown of a secret, never the secret
// itself, so it can go anywhere a log line or a test message goes. Types that hold secrets print
// through MaskedFormatter, which offers no format option that shows more.

#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace voxlet_core {

class Masked {
public:
    // The first four characters and "…", or "<redacted>" for four characters or fewer.
    explicit Masked(std::string_view secret) : shown_(text::secret_preview(secret)) {}

    // Nothing of the secret, not even its start: for bearer tokens.
    static Masked hidden() { return Masked(); }

    const std::string& str() const { return shown_; }

    bool operator==(const Masked&) const = default;

private:
    Masked() : shown_("<redacted>") {}
    std::string shown_;
};

// fmt support for a type that holds secrets and prints only as its masked debug text
// `debug(value)` (found by argument-dependent lookup): "{}" and "{:?}" give the same.
//   template <> struct fmt::formatter<Config> : voxlet_core::MaskedFormatter<Config> {};
template <typename T>
struct MaskedFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <typename Ctx>
    auto format(const T& value, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", debug(value));
    }
};

}  // namespace voxlet_core

// "{}" the masked text, "{:?}" the same quoted as a debug string ("abcd…").
template <>
struct fmt::formatter<voxlet_core::Masked> {
    bool quoted = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            quoted = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const voxlet_core::Masked& m, Ctx& ctx) const {
        if (quoted) return fmt::format_to(ctx.out(), "{}", voxlet_core::text::debug_quote(m.str()));
        return fmt::format_to(ctx.out(), "{}", m.str());
    }
};
