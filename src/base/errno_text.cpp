#include "base/errno_text.h"

#include <cstring>

namespace wendrel::base {

std::string ErrnoText(int err) {
  // strerrordesc_np reads a constant table: no shared buffer, no locale.
  const char* d = ::strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace wendrel::base
