// Test helper: masking by its plain definition, one ordered replacement pass
// per secret. The masker is checked against it by the unit tests and the
// fuzzer. Secrets that are empty or a piece of the mask text are skipped, as
// the masker skips them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runlog/runlog.h"

namespace wendrel::runlog::testing {

inline std::string NaiveMask(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty() || kMaskText.find(s) != std::string_view::npos) continue;
    std::string out;
    size_t pos = 0;
    for (size_t k; (k = text.find(s, pos)) != std::string::npos; pos = k + s.size()) {
      out.append(text, pos, k - pos);
      out += kMaskText;
    }
    out.append(text, pos);
    text = out;
  }
  return text;
}

}  // namespace wendrel::runlog::testing
