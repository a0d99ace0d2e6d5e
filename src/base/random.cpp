/*
 * Fills memory from getrandom, looping until the requested count is reached; the string form
 * allocates first and uses the same loop.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errno_text.h"

namespace wendrel::base {

Error FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      // Nothing was stored, so got stays put.
      if (errno == EINTR) continue;
      return New("getrandom: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error e = FillRandom(out.data(), n)) return e;
  return out;
}

}  // namespace wendrel::base
