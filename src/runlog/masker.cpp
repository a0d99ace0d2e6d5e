#include "runlog/masker.h"

#include <string.h>

#include <algorithm>

#include "runlog/runlog.h"

namespace wendrel::runlog {

namespace {

bool hasMaskBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0xE2 || c == 0x80 || c == 0xA2) return true;
  return false;
}

inline uint32_t blockAt(const unsigned char* p, size_t end, int block) {
  return block == 2 ? (uint32_t(p[end - 1]) << 8) | p[end] : p[end];
}

}  // namespace

Masker::Masker(const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // Empty secrets match nothing; substrings of the mask text would match
    // the masks themselves and grow the text on every re-mask.
    if (s.empty() || kMaskText.find(s) != std::string_view::npos) continue;
    pats_.push_back(Pattern{s, hasMaskBytes(s)});
  }
  if (pats_.empty()) return;
  m_ = pats_[0].s.size();
  for (const auto& p : pats_) m_ = std::min(m_, p.s.size());
  block_ = m_ >= 2 ? 2 : 1;
  const size_t deflt = std::min<size_t>(m_ - block_ + 1, 255);
  shift_.assign(block_ == 2 ? 65536 : 256, uint8_t(deflt));
  for (uint32_t i = 0; i < pats_.size(); ++i) {
    auto* p = reinterpret_cast<const unsigned char*>(pats_[i].s.data());
    for (size_t q = block_ - 1; q < m_; ++q) {
      uint32_t h = blockAt(p, q, block_);
      shift_[h] = uint8_t(std::min<size_t>(shift_[h], m_ - 1 - q));
    }
    ends_.emplace_back(blockAt(p, m_ - 1, block_), i);
  }
  std::sort(ends_.begin(), ends_.end());
}

bool Masker::scan(std::string_view text, std::vector<uint8_t>& found) const {
  const size_t n = text.size();
  if (pats_.empty() || n < m_) return false;
  auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const uint8_t* shift = shift_.data();
  bool any = false;
  size_t pos = m_ - 1;
  while (pos < n) {
    uint32_t h = blockAt(t, pos, block_);
    if (uint8_t s = shift[h]) {
      pos += s;
      continue;
    }
    const size_t start = pos + 1 - m_;
    auto it = std::lower_bound(ends_.begin(), ends_.end(), std::make_pair(h, uint32_t(0)));
    for (; it != ends_.end() && it->first == h; ++it) {
      const std::string& s = pats_[it->second].s;
      if (start + s.size() > n || memcmp(t + start, s.data(), s.size()) != 0) continue;
      if (found.empty()) found.assign(pats_.size(), 0);
      found[it->second] = 1;
      any = true;
    }
    ++pos;
  }
  return any;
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
  std::vector<uint8_t> found;
  if (!scan(text, found)) {
    out.append(text);
    return false;
  }
  std::string r = replace(text, found);
  bool changed = r != text;
  out.append(r);
  return changed;
}

bool Masker::MaskIfNeeded(std::string_view text, std::string& out) const {
  std::vector<uint8_t> found;
  if (!scan(text, found)) return false;
  std::string r = replace(text, found);
  if (r == text) return false;
  out.swap(r);
  return true;
}

bool Masker::MaskInPlace(std::string& text) const {
  std::vector<uint8_t> found;
  if (!scan(text, found)) return false;
  std::string r = replace(text, found);
  if (r == text) return false;
  text.swap(r);
  return true;
}

}  // namespace wendrel::runlog
