#include "runlog/masker.h"

#include <string.h>

#include <algorithm>
#include <unordered_set>

#include "runlog/runlog.h"

namespace wendrel::runlog {

namespace {

bool hasMaskBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0xE2 || c == 0x80 || c == 0xA2) return true;
  return false;
}

// Occurrences kept for settling the order at most: beyond this (a text that
// is little else than secrets) the ordered passes are cheaper in memory.
size_t hitLimit(size_t text_size) { return std::max<size_t>(4096, text_size / 16); }

// A set of byte positions of a text, one bit each.
class ByteSet {
 public:
  explicit ByteSet(size_t n) : w_((n + 63) / 64, 0) {}
  // True when any position in [from, to) is in the set.
  bool AnyIn(size_t from, size_t to) const {
    for (size_t i = from; i < to;) {
      uint64_t word = w_[i / 64] >> (i % 64);
      size_t span = std::min<size_t>(64 - i % 64, to - i);
      if (span < 64) word &= (uint64_t{1} << span) - 1;
      if (word) return true;
      i += span;
    }
    return false;
  }
  void Add(size_t from, size_t to) {
    for (size_t i = from; i < to;) {
      size_t span = std::min<size_t>(64 - i % 64, to - i);
      uint64_t bits = span < 64 ? (uint64_t{1} << span) - 1 : ~uint64_t{0};
      w_[i / 64] |= bits << (i % 64);
      i += span;
    }
  }

 private:
  std::vector<uint64_t> w_;
};

}  // namespace

Masker::Masker(const std::vector<std::string>& secrets) {
  std::unordered_set<std::string_view> seen;
  for (const auto& s : secrets) {
    // Empty secrets match nothing; substrings of the mask text would match
    // the masks themselves and grow the text on every re-mask.
    if (s.empty() || kMaskText.find(s) != std::string_view::npos) continue;
    bool mb = hasMaskBytes(s);
    // A later copy of a secret without mask bytes finds nothing left to
    // replace; one with mask bytes may match anew beside the masks.
    if (!mb && !seen.insert(s).second) continue;
    pats_.push_back(Pattern{s, mb});
    any_mask_bytes_ = any_mask_bytes_ || mb;
  }
  std::vector<std::string_view> views;
  views.reserve(pats_.size());
  for (const auto& p : pats_) views.emplace_back(p.s);
  matcher_ = Matcher(views);
}

bool Masker::mask(std::string_view text, std::string& out) const {
  if (pats_.empty()) return false;
  std::vector<Matcher::Hit> hits;
  const bool fits = matcher_.Find(text, hits, hitLimit(text.size()));
  if (hits.empty()) return false;

  if (!fits || any_mask_bytes_) {
    std::vector<uint8_t> found(pats_.size(), 0);
    if (fits) {
      for (const auto& h : hits) found[h.pattern] = 1;
    } else {
      matcher_.Mark(text, found);
    }
    std::string r = replace(text, found);
    if (r == text) return false;
    out.swap(r);
    return true;
  }

  // Each secret in list order takes its occurrences left to right that
  // overlap nothing taken before.
  std::sort(hits.begin(), hits.end(), [](const Matcher::Hit& a, const Matcher::Hit& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  ByteSet taken_bytes(text.size());
  std::vector<Matcher::Hit> taken;
  for (const auto& h : hits) {
    const size_t end = h.start + pats_[h.pattern].s.size();
    if (taken_bytes.AnyIn(h.start, end)) continue;
    taken_bytes.Add(h.start, end);
    taken.push_back(h);
  }
  std::sort(taken.begin(), taken.end(), [](const Matcher::Hit& a, const Matcher::Hit& b) { return a.start < b.start; });
  // The first replacement puts a mask byte where the text has none (these
  // secrets hold no mask bytes), so the text always changes.
  std::string r;
  r.reserve(text.size() + taken.size() * kMaskText.size());
  size_t pos = 0;
  for (const auto& h : taken) {
    r.append(text, pos, h.start - pos);
    r.append(kMaskText);
    pos = h.start + pats_[h.pattern].s.size();
  }
  r.append(text, pos);
  out.swap(r);
  return true;
}

std::string Masker::replace(std::string_view text, const std::vector<uint8_t>& found) const {
  std::string cur(text), out;
  bool replaced = false;
  for (size_t i = 0; i < pats_.size(); ++i) {
    const Pattern& p = pats_[i];
    if (!found[i] && !(p.has_mask_bytes && replaced)) continue;
    out.clear();
    size_t pos = 0;
    bool hit = false;
    while (pos + p.s.size() <= cur.size()) {
      auto* at = static_cast<const char*>(memmem(cur.data() + pos, cur.size() - pos, p.s.data(), p.s.size()));
      if (!at) break;
      size_t k = at - cur.data();
      out.append(cur, pos, k - pos);
      out.append(kMaskText);
      pos = k + p.s.size();
      hit = true;
    }
    if (!hit) continue;
    out.append(cur, pos, std::string::npos);
    cur.swap(out);
    replaced = true;
  }
  return cur;
}

bool Masker::AppendMasked(std::string& out, std::string_view text) const {
  std::string r;
  if (!mask(text, r)) {
    out.append(text);
    return false;
  }
  out.append(r);
  return true;
}

bool Masker::MaskIfNeeded(std::string_view text, std::string& out) const { return mask(text, out); }

bool Masker::MaskInPlace(std::string& text) const {
  std::string r;
  if (!mask(text, r)) return false;
  text.swap(r);
  return true;
}

}  // namespace wendrel::runlog
