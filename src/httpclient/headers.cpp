// Header lists: order and duplicates kept, names compared without case.
#include "base/strings.h"
#include "httpclient/httpclient.h"

namespace wendrel::httpclient {

// Returns the first match, so of two Set-Cookie lines only the first is seen. An absent header and
// an empty one both give "", which HasHeader tells apart.
std::string GetHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return v;
  return "";
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFoldAscii(k, name)) return true;
  return false;
}

void DelHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualFoldAscii(kv.first, name); });
}

// Replaces all duplicates with one entry, which goes to the end of the list whatever the old
// position was.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  DelHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

}  // namespace wendrel::httpclient
