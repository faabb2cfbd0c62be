#pragma once
// The user's own words: hotwords the recognition favours and the polishing keeps as written, and
// replacement rules applied to the delivered text.

#include "voxlet_core/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::vocab {

// "听到 → 写成": `heard` is matched as a whole word where it starts or ends with a Latin letter or
// digit (ignoring ASCII case unless `match_case`), as exact text elsewhere (CJK); `written` goes in
// exactly as given.
struct Replacement {
    std::string heard;
    std::string written;
    bool match_case = false;

    bool operator==(const Replacement&) const = default;
};

// The list as kept: each entry trimmed, blank ones and repeats dropped, order kept.
std::vector<std::string> normalize_hotwords(std::span<const std::string> hotwords);

// The normalized list when it fits the recognition service's hotword limit; otherwise an error
// that says how much is used.
voxlet_core::Result<std::vector<std::string>> checked_hotwords(std::span<const std::string> hotwords);

// The longest leading part of a stored list that fits the limit (a hand-edited file may hold more).
std::vector<std::string> fitting_hotwords(std::span<const std::string> hotwords);

// Rules trimmed at both ends; a rule with nothing heard or nothing written is refused, naming its
// place in the list.
voxlet_core::Result<std::vector<Replacement>> checked_replacements(std::span<const Replacement> rules);

// Every rule once, in order, over the text the earlier rules left: a rule never sees what another
// (or itself) wrote, and its whole-word test looks at the original neighbours.
std::string apply_replacements(std::span<const Replacement> rules, std::string_view text);

}  // namespace dictova::vocab
