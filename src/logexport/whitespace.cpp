#include "logexport/whitespace.h"

namespace wendrel::logexport {

namespace {

// The length of the white-space character that starts at s[i], 0 when none
// does. Matching the fixed encodings byte by byte is enough: no lead byte of
// these sequences can occur inside another valid character.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (c == 0xc2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if (c == 0xe1) return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;
  if (c == 0xe2) {
    unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;
    return 0;
  }
  if (c == 0xe3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

// The length of a white-space character that ends at s[end-1], 0 when none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (spaceAt(s, end - n) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  size_t end = s.size();
  while (end > i) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(i, end - i);
}

std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(s, i)) {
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
