#pragma once
// `dictova-cli command NAME`: runs one page command outside the app, through the same table the
// pages reach. The JSON arguments come on standard input (so secrets never show in a process
// list), the JSON result goes to standard output; a failure prints its text on standard error.

#include "commands/table.hpp"

#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

namespace dictova::cli {

// `args` starts after "command". Exit status: 0 done, 1 the command failed, 2 a usage error.
int run_page_command(const std::vector<commands::Command>& table, std::span<const std::string_view> args,
                     std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace dictova::cli
