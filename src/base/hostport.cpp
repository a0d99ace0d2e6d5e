#include "base/hostport.h"

namespace wendrel::base {

Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return New("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view h;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace wendrel::base
