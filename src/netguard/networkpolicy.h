// Evaluates an address against a list of CIDR rules. The egress guard uses
// it for its built-in list of reserved ranges.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netguard/addr.h"

namespace wendrel::networkpolicy {

// True when some rule contains `addr`, or when `rules` is empty (nothing
// restricts). Rules are parsed at every call; an invalid rule or an invalid
// (zero) address with a non-empty rule list is an error.
base::Result<bool> Allowed(const netguard::Addr& addr, const std::vector<std::string>& rules);

}  // namespace wendrel::networkpolicy
