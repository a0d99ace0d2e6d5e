/*
 * Copies the text byte by byte, holding each run of white space back until a later byte proves it
 * a separator.
 */
#include "logexport/collapse.h"

#include "base/strings.h"

namespace wendrel::logexport {

std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = base::SpaceLen(s, i)) {
      // Stays false until the first piece has begun.
      pendingBlank = !out.empty();
      i += n;
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace wendrel::logexport
