// Fuzzes masking: the fast masker must give exactly what one ordered
// replacement pass per secret gives. Input: one control byte, then secrets
// and the text separated by 0x00 bytes (the last piece is the text). The
// control byte asks for up to 2,040 more secrets cut from the text at
// pseudo-random places (and lengths), so that many secrets occur, overlap
// and contain each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runlog/naivemask_testing.h"
#include "runlog/runlog.h"

using wendrel::runlog::testing::NaiveMask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t k; (k = in.find('\0', pos)) != std::string_view::npos && parts.size() < 64; pos = k + 1)
    parts.emplace_back(in.substr(pos, k - pos));
  std::string text(in.substr(pos));
  if (!text.empty()) {
    uint32_t x = 0x9E3779B9u ^ control ^ uint32_t(size) << 8;
    for (unsigned i = 0; i < control * 8; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift
      size_t start = x % text.size();
      size_t len = 1 + (x >> 16) % (control % 40 + 1);
      parts.push_back(text.substr(start, len));
    }
  }
  std::string got = wendrel::runlog::Mask(text, parts);
  if (got != NaiveMask(text, parts)) abort();
  // The run log's expanded list masks the same way.
  auto expanded = wendrel::runlog::ExpandSecrets(parts);
  if (wendrel::runlog::Mask(text, expanded) != NaiveMask(text, expanded)) abort();
  return 0;
}
