// Fuzzes the address, prefix and host:port parsers and the configuration
// parsers that read environment text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hostport.h"
#include "netguard/addr.h"
#include "netguard/netguard.h"
#include "netguard/networkpolicy.h"

using namespace wendrel::netguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto a = Addr::Parse(in)) {
    // The canonical text parses back to the same address.
    auto again = Addr::Parse(a->String());
    if (!again || !(*again == *a)) std::abort();
    (void)ForbidReason(*a);
    (void)wendrel::networkpolicy::Allowed(*a, {"10.0.0.0/8", "::ffff:10.0.0.0/104"});
  }
  if (auto p = Prefix::Parse(in)) {
    Prefix m = p->Masked();
    if (!m.IsValid() || !m.Contains(m.addr())) std::abort();
    auto again = Prefix::Parse(m.String());
    if (!again || !(*again == m)) std::abort();
  }
  std::string host, port;
  if (!wendrel::base::SplitHostPort(in, &host, &port)) (void)wendrel::base::JoinHostPort(host, port);
  (void)guardControl("tcp", in);
  (void)ParseSiteCIDRs(in);
  return 0;
}
