#include "runlog/matcher.h"

#include <string.h>

#include <algorithm>
#include <bit>

namespace wendrel::runlog {

namespace {

// Patterns at least this long share the long group's wide probe stride; a
// short pattern would shrink it for all of them.
constexpr size_t kLongMin = 8;
constexpr size_t kMaxGram = 4;
// Any stride up to m - q + 1 finds every occurrence; a wider one saves
// little and indexes that many grams of every pattern.
constexpr size_t kMaxStride = 64;
// Index entries of one group at most, beyond which the stride narrows: a
// set of tens of thousands of secrets would otherwise take longer to index
// than a text takes to scan.
constexpr size_t kMaxEntries = size_t{1} << 18;
constexpr uint32_t kMul = 0x9E3779B1u;  // Fibonacci hashing

// The first q (1 to 4) bytes at p as a little number.
inline uint32_t loadGram(const unsigned char* p, size_t q) {
  uint32_t g = 0;
  if (q == 4) {
    memcpy(&g, p, 4);
    return g;
  }
  for (size_t i = 0; i < q; ++i) g |= uint32_t(p[i]) << (8 * i);
  return g;
}

int ceilLog2(size_t v) { return v <= 1 ? 0 : int(std::bit_width(v - 1)); }

}  // namespace

Matcher::Matcher(const std::vector<std::string_view>& patterns) {
  std::vector<uint32_t> longs, shorts;
  for (uint32_t i = 0; i < patterns.size(); ++i) {
    offsets_.push_back(arena_.size());
    lens_.push_back(patterns[i].size());
    arena_.append(patterns[i]);
    (patterns[i].size() >= kLongMin ? longs : shorts).push_back(i);
  }
  build(long_, longs);
  build(short_, shorts);
}

void Matcher::build(Group& g, const std::vector<uint32_t>& members) {
  if (members.empty()) return;
  g.minlen = lens_[members[0]];
  for (uint32_t i : members) g.minlen = std::min(g.minlen, lens_[i]);
  g.q = std::min(g.minlen, kMaxGram);
  g.w = std::min({g.minlen - g.q + 1, kMaxStride, std::max<size_t>(1, kMaxEntries / members.size())});
  auto* base = reinterpret_cast<const unsigned char*>(arena_.data());
  for (uint32_t i : members)
    for (size_t off = 0; off < g.w; ++off)
      g.entries.push_back(Entry{loadGram(base + offsets_[i] + off, g.q), i, uint32_t(off)});

  // About 32 bitmap bits per entry keeps false hits near 3% of probes;
  // the bitmap stays within a few hundred KiB, resident in cache.
  const size_t n = g.entries.size();
  const int fbits = std::clamp(ceilLog2(n * 32), 9, 22);
  const int bbits = std::clamp(ceilLog2(n), 2, 20);
  g.filter_shift = 32 - fbits;
  g.bucket_shift = 32 - bbits;
  g.bitmap.assign((size_t{1} << fbits) / 64, 0);
  g.heads.assign((size_t{1} << bbits) + 1, 0);
  for (const Entry& e : g.entries) {
    uint32_t h = e.gram * kMul;
    uint32_t f = h >> g.filter_shift;
    g.bitmap[f >> 6] |= uint64_t{1} << (f & 63);
    ++g.heads[(h >> g.bucket_shift) + 1];
  }
  for (size_t b = 1; b < g.heads.size(); ++b) g.heads[b] += g.heads[b - 1];
  std::vector<Entry> sorted(n);
  std::vector<uint32_t> next(g.heads.begin(), g.heads.end() - 1);
  for (const Entry& e : g.entries) sorted[next[(e.gram * kMul) >> g.bucket_shift]++] = e;
  g.entries.swap(sorted);
}

namespace {

// The probe loop of one group; kQ is the gram length when known at compile
// time (4, the common case), else 0 and `q` gives it.
template <size_t kQ, class Verify>
void probe(const unsigned char* t, size_t n, size_t q, size_t w, int fshift, const uint64_t* bitmap,
           Verify&& verify) {
  if constexpr (kQ != 0) q = kQ;
  for (size_t p = w - 1; p + q <= n; p += w) {
    const uint32_t gram = loadGram(t + p, kQ != 0 ? kQ : q);
    const uint32_t h = gram * kMul;
    const uint32_t f = h >> fshift;
    if (!((bitmap[f >> 6] >> (f & 63)) & 1)) continue;
    if (!verify(p, gram, h)) return;
  }
}

}  // namespace

template <class OnHit>
void Matcher::scan(const Group& g, std::string_view text, OnHit&& on) const {
  const size_t n = text.size();
  if (g.entries.empty() || n < g.minlen) return;
  auto* t = reinterpret_cast<const unsigned char*>(text.data());
  auto* pats = reinterpret_cast<const unsigned char*>(arena_.data());
  // Compares the candidates of a probe point in full; false stops the scan.
  auto verify = [&](size_t p, uint32_t gram, uint32_t h) {
    const uint32_t b = h >> g.bucket_shift;
    for (uint32_t k = g.heads[b], end = g.heads[b + 1]; k < end; ++k) {
      const Entry& e = g.entries[k];
      if (e.gram != gram || e.offset > p) continue;
      const size_t start = p - e.offset, len = lens_[e.pattern];
      if (len > n - start || memcmp(t + start, pats + offsets_[e.pattern], len) != 0) continue;
      if (!on(e.pattern, start)) return false;
    }
    return true;
  };
  if (g.q == 4) {
    probe<4>(t, n, g.q, g.w, g.filter_shift, g.bitmap.data(), verify);
  } else {
    probe<0>(t, n, g.q, g.w, g.filter_shift, g.bitmap.data(), verify);
  }
}

template <class OnHit>
void Matcher::scanAll(std::string_view text, OnHit&& on) const {
  bool more = true;
  auto guarded = [&](uint32_t pattern, size_t start) { return more = on(pattern, start); };
  scan(long_, text, guarded);
  if (more) scan(short_, text, guarded);
}

bool Matcher::Find(std::string_view text, std::vector<Hit>& hits, size_t limit) const {
  bool fits = true;
  scanAll(text, [&](uint32_t pattern, size_t start) {
    if (hits.size() >= limit) return fits = false;
    hits.push_back(Hit{pattern, start});
    return true;
  });
  return fits;
}

bool Matcher::Mark(std::string_view text, std::vector<uint8_t>& found) const {
  bool any = false;
  scanAll(text, [&](uint32_t pattern, size_t) {
    if (found.empty()) found.assign(size(), 0);
    found[pattern] = 1;
    any = true;
    return true;
  });
  return any;
}

}  // namespace wendrel::runlog
