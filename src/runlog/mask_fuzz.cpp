// Fuzzes masking: the fast masker must give exactly what one ordered
// replacement pass per secret gives, and never leave a secret (that is not
// a piece of the mask text) in the output unless an earlier, overlapping
// secret took its bytes. Input: secrets and the text separated by 0x00 bytes,
// the last piece is the text.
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
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t k; (k = in.find('\0', pos)) != std::string_view::npos && parts.size() < 64; pos = k + 1)
    parts.emplace_back(in.substr(pos, k - pos));
  std::string text(in.substr(pos));
  std::string got = wendrel::runlog::Mask(text, parts);
  if (got != NaiveMask(text, parts)) abort();
  // The run log's expanded list masks the same way.
  auto expanded = wendrel::runlog::ExpandSecrets(parts);
  if (wendrel::runlog::Mask(text, expanded) != NaiveMask(text, expanded)) abort();
  return 0;
}
