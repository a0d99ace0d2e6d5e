// Masker: a compiled list of secrets that masks texts fast.
//
// Masking replaces secrets one after the other in list order: each secret's
// non-overlapping occurrences, left to right, by the mask text, where a
// secret never matches across a mask inserted for an earlier one and never
// starts or ends inside a "•" (so a mask, inserted now or in an earlier
// write, is never split, whatever bytes the secrets hold, and a text grows
// by at most one mask per byte it had). The matches of each secret are then
// exactly its occurrences in the original text that overlap no earlier
// replacement and split no "•": a Masker finds the occurrences of all
// secrets in one pass of a Matcher built once for the list, and takes them
// in list order, left to right, skipping those that overlap a replacement
// already made. A text that holds an extreme number of occurrences is
// instead searched one occurring secret at a time, the taken bytes marked in
// bit sets.
// A Masker is immutable after construction and safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runlog/matcher.h"

namespace wendrel::runlog {

class Masker {
 public:
  Masker() = default;
  explicit Masker(const std::vector<std::string>& secrets);

  // True when no secret can match (the text is always left as it is).
  bool empty() const { return pats_.empty(); }

  // Appends `text` masked to `out`; returns true when anything was replaced.
  bool AppendMasked(std::string& out, std::string_view text) const;
  // When masking changes `text`, stores the masked text in `out` and returns
  // true; otherwise leaves `out` alone (no copy in the common case).
  bool MaskIfNeeded(std::string_view text, std::string& out) const;
  // Masks `text` in place; returns true when it changed.
  bool MaskInPlace(std::string& text) const;

 private:
  // When masking changes `text`, stores the result in `out` and returns true.
  bool mask(std::string_view text, std::string& out) const;
  // mask() for a text with too many occurrences to list.
  bool markAndReplace(std::string_view text, std::string& out) const;

  std::vector<std::string> pats_;  // in list order, active ones only
  Matcher matcher_;                // indexed like pats_
};

}  // namespace wendrel::runlog
