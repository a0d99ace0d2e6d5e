// Masker: a compiled list of secrets that masks texts fast.
//
// Masking replaces secrets one after the other in list order (so where
// secrets overlap, the earlier one wins). Done naively that is one search
// pass over the text per secret. A Masker first finds, in one multi-pattern
// pass (Wu-Manber with two-byte blocks), which secrets occur at all, and
// then runs the ordered replacement passes only for those. The result is
// exactly that of the naive ordered passes:
//  - a secret without any byte of the mask text can only occur after earlier
//    replacements where it occurred before them, so the first pass finds
//    every secret that needs its own pass;
//  - a secret that holds bytes of the mask text can appear anew next to an
//    inserted mask, so it gets its pass whenever an earlier one replaced
//    anything.
// A Masker is immutable after construction and safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // Marks in `found` (indexed like pats_) the patterns that occur in `t`;
  // returns true when any does.
  bool scan(std::string_view t, std::vector<uint8_t>& found) const;
  // Runs the ordered passes over `t` for the patterns marked in `found`.
  std::string replace(std::string_view t, const std::vector<uint8_t>& found) const;

  std::vector<Pattern> pats_;  // in list order, active ones only
  size_t m_ = 0;               // shortest pattern length
  int block_ = 1;              // block size: 1 or 2 bytes
  std::vector<uint8_t> shift_;  // per block value: safe shift of the window
  // Patterns whose first m_ bytes end in a given block, as (block, index),
  // sorted by block.
  std::vector<std::pair<uint32_t, uint32_t>> ends_;
};

}  // namespace wendrel::runlog
