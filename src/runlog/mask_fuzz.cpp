// Fuzzes masking: the fast masker must give exactly what one ordered
// replacement pass per secret gives, and never more than one mask per byte
// of the text. Input: see FuzzSecretsAndText. Seeds: testdata/mask_fuzz.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runlog/naivemask_testing.h"
#include "runlog/runlog.h"

using wendrel::runlog::kMaskText;
using wendrel::runlog::testing::FuzzSecretsAndText;
using wendrel::runlog::testing::NaiveMask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto [parts, text] = FuzzSecretsAndText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string got = wendrel::runlog::Mask(text, parts);
  if (got.size() > std::max(text.size(), text.size() * kMaskText.size())) abort();
  if (got != NaiveMask(text, parts)) abort();
  // The run log's expanded list masks the same way.
  auto expanded = wendrel::runlog::ExpandSecrets(parts);
  if (wendrel::runlog::Mask(text, expanded) != NaiveMask(text, expanded)) abort();
  return 0;
}
