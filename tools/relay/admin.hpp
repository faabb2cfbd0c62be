#pragma once
// The operator's commands: invites and accounts, straight against the database (whoever can run
// them against it is the administrator; there is no admin HTTP interface).

#include "ledger.hpp"
#include "secrets.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dictova::relay {

// `invite create|list`, `account list|topup|revoke`; the exit status.
int run_admin(Ledger& ledger, const std::string& command, const std::string& sub, const std::vector<std::string>& words,
              const std::map<std::string, std::string>& opts, bool json,
              const std::function<voxlet_core::Result<Secret>()>& secret);

}  // namespace dictova::relay
