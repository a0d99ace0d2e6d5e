#include "runlog/masker.h"

#include <string.h>

#include <algorithm>
#include <unordered_set>

#include "runlog/runlog.h"

namespace wendrel::runlog {

namespace {

// Occurrences kept for settling the order at most: beyond this (a text that
// is little else than secrets) marking bytes costs less memory.
size_t hitLimit(size_t text_size) { return std::max<size_t>(4096, text_size / 16); }

// True when `pos` falls inside a "•" of `text` (after its first byte): a
// match starting or ending there would split the character, and with it a
// mask.
bool splitsBullet(std::string_view text, size_t pos) {
  static constexpr std::string_view kBullet = "\u2022";
  for (size_t back = 1; back < kBullet.size(); ++back)
    if (pos >= back && text.compare(pos - back, kBullet.size(), kBullet) == 0) return true;
  return false;
}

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
  bool Has(size_t i) const { return (w_[i / 64] >> (i % 64)) & 1; }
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
    // Empty secrets match nothing; a substring of the mask text would mask
    // the masks of earlier writes again. A later copy of a secret finds
    // nothing left to replace.
    if (s.empty() || kMaskText.find(s) != std::string_view::npos) continue;
    if (!seen.insert(s).second) continue;
    pats_.push_back(s);
  }
  std::vector<std::string_view> views(pats_.begin(), pats_.end());
  matcher_ = Matcher(views);
}

bool Masker::mask(std::string_view text, std::string& out) const {
  if (pats_.empty()) return false;
  std::vector<Matcher::Hit> hits;
  const bool fits = matcher_.Find(text, hits, hitLimit(text.size()));
  if (hits.empty()) return false;
  if (!fits) return markAndReplace(text, out);

  // Each secret in list order takes its occurrences left to right that
  // overlap nothing taken before and split no "•".
  std::sort(hits.begin(), hits.end(), [](const Matcher::Hit& a, const Matcher::Hit& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  ByteSet taken_bytes(text.size());
  std::vector<Matcher::Hit> taken;
  for (const auto& h : hits) {
    const size_t end = h.start + pats_[h.pattern].size();
    if (taken_bytes.AnyIn(h.start, end) || splitsBullet(text, h.start) || splitsBullet(text, end)) continue;
    taken_bytes.Add(h.start, end);
    taken.push_back(h);
  }
  // A replacement never leaves the text as it was: no secret is the mask
  // text.
  if (taken.empty()) return false;
  std::sort(taken.begin(), taken.end(), [](const Matcher::Hit& a, const Matcher::Hit& b) { return a.start < b.start; });
  std::string r;
  r.reserve(text.size() + taken.size() * kMaskText.size());
  size_t pos = 0;
  for (const auto& h : taken) {
    r.append(text, pos, h.start - pos);
    r.append(kMaskText);
    pos = h.start + pats_[h.pattern].size();
  }
  r.append(text, pos);
  out.swap(r);
  return true;
}

bool Masker::markAndReplace(std::string_view text, std::string& out) const {
  std::vector<uint8_t> found;
  if (!matcher_.Mark(text, found)) return false;
  // The same rule as above, one secret at a time, with the taken bytes and
  // the start of each replacement marked in bit sets rather than listed.
  ByteSet taken(text.size()), starts(text.size());
  bool any = false;
  for (size_t i = 0; i < pats_.size(); ++i) {
    if (!found[i]) continue;
    const std::string& p = pats_[i];
    for (size_t pos = 0; pos + p.size() <= text.size();) {
      auto* at = static_cast<const char*>(memmem(text.data() + pos, text.size() - pos, p.data(), p.size()));
      if (!at) break;
      const size_t k = at - text.data(), end = k + p.size();
      if (taken.AnyIn(k, end) || splitsBullet(text, k) || splitsBullet(text, end)) {
        pos = k + 1;
        continue;
      }
      taken.Add(k, end);
      starts.Add(k, k + 1);
      any = true;
      pos = end;
    }
  }
  if (!any) return false;
  std::string r;
  r.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!starts.Has(i)) {
      size_t j = i;
      while (j < text.size() && !taken.Has(j)) ++j;
      r.append(text, i, j - i);
      i = j;
      continue;
    }
    r.append(kMaskText);
    ++i;
    while (i < text.size() && taken.Has(i) && !starts.Has(i)) ++i;
  }
  out.swap(r);
  return true;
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
