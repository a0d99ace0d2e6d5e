// Masker: a compiled list of secrets that masks texts fast.
//
// Masking replaces secrets one after the other in list order: each secret's
// non-overlapping occurrences, left to right, in the text as the earlier
// secrets left it (so where secrets overlap, the earlier one wins). Done
// naively that is one search pass over the text per secret. A Masker finds
// the occurrences of all secrets in one pass of a Matcher built once for the
// list, and then settles the order without touching the text again:
//  - a secret without any byte of the mask text can only match inside text
//    that no earlier secret replaced, so its matches in the masked text are
//    exactly its occurrences in the original that overlap no earlier
//    replacement; taking each secret's occurrences in list order, left to
//    right, skipping those that overlap a replacement already made, gives
//    the result of the ordered passes;
//  - a secret that holds bytes of the mask text can appear anew next to an
//    inserted mask; when the list has one and anything occurs, the ordered
//    passes are run for the secrets that occur (and for those after any
//    replacement), as they are when a text holds an extreme number of
//    occurrences.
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
  struct Pattern {
    std::string s;
    bool has_mask_bytes = false;  // may appear anew beside an inserted mask
  };
  // When masking changes `text`, stores the result in `out` and returns true.
  bool mask(std::string_view text, std::string& out) const;
  // The ordered passes over `t` for the patterns marked in `found`.
  std::string replace(std::string_view t, const std::vector<uint8_t>& found) const;

  std::vector<Pattern> pats_;  // in list order, active ones only
  bool any_mask_bytes_ = false;
  Matcher matcher_;            // indexed like pats_
};

}  // namespace wendrel::runlog
