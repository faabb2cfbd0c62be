#pragma once
// `dictova-cli history`: the usage history from a terminal.
//
//   dictova-cli history search 词语… [--from 日期] [--to 日期]
//   dictova-cli history export --format csv|jsonl|md [--from 日期] [--to 日期]
//
// Dates are local calendar days (YYYY-MM-DD), both ends included. Results go to standard output.

#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace dictova::cli {

// `args` starts after "history". Exit status: 0 done, 1 failed, 2 a usage error.
int run_history(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// Seconds since the epoch at the start of local day `date` ("2024-05-15"); none for anything else.
std::optional<std::uint64_t> local_day_start(std::string_view date, int days_later = 0);

}  // namespace dictova::cli
