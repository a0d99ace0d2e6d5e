/*
 * Tests one address against CIDR rules in list order, stopping at the first match or the first
 * parse failure.
 */
#include "netguard/networkpolicy.h"

#include "base/strings.h"

namespace wendrel::networkpolicy {

base::Result<bool> Allowed(const netguard::Addr& addr, const std::vector<std::string>& rules) {
  if (rules.empty()) return true;
  if (!addr.IsValid())
    return base::Errorf("networkpolicy: cannot evaluate an unresolved client IP against {} configured rule(s)",
                        rules.size());
  for (const auto& rule : rules) {
    auto p = netguard::Prefix::Parse(rule);
    if (!p) return base::Errorf("networkpolicy: invalid CIDR {}: {}", base::Quote(rule), p.error());
    // A match leaves later rules unparsed, so an invalid rule yields an error only when no rule
    // before it contains the address.
    if (p->Contains(addr)) return true;
  }
  return false;
}

}  // namespace wendrel::networkpolicy
