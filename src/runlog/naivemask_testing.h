// Test helper: masking by its plain definition, one ordered replacement pass
// per secret over the text as the earlier passes left it, where a secret
// never matches across an inserted mask and never starts or ends inside a
// "•". The masker is checked against it by the unit tests and the fuzzer.
// Secrets that are empty or a piece of the mask text are skipped, as the
// masker skips them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runlog/runlog.h"

namespace wendrel::runlog::testing {

inline bool InsideBullet(std::string_view s, size_t pos) {
  constexpr std::string_view kBullet = "\u2022";
  return (pos >= 1 && s.compare(pos - 1, 3, kBullet) == 0) || (pos >= 2 && s.compare(pos - 2, 3, kBullet) == 0);
}

inline std::string NaiveMask(std::string text, const std::vector<std::string>& secrets) {
  // The text as pieces of the original (false) and inserted masks (true).
  std::vector<std::pair<std::string, bool>> pieces{{text, false}};
  for (const auto& s : secrets) {
    if (s.empty() || kMaskText.find(s) != std::string_view::npos) continue;
    std::vector<std::pair<std::string, bool>> next;
    for (auto& [piece, is_mask] : pieces) {
      if (is_mask) {
        next.emplace_back(piece, true);
        continue;
      }
      size_t from = 0;
      for (size_t pos = 0, k; (k = piece.find(s, pos)) != std::string::npos;) {
        if (InsideBullet(piece, k) || InsideBullet(piece, k + s.size())) {
          pos = k + 1;
          continue;
        }
        next.emplace_back(piece.substr(from, k - from), false);
        next.emplace_back(std::string(kMaskText), true);
        pos = from = k + s.size();
      }
      next.emplace_back(piece.substr(from), false);
    }
    pieces.swap(next);
  }
  std::string out;
  for (const auto& p : pieces) out += p.first;
  return out;
}

// The mask fuzz target's input: one control byte, then secrets and the text
// separated by 0x00 bytes (the last piece is the text). The control byte asks
// for control * 8 more secrets cut from the text at pseudo-random places (and
// lengths), so that many secrets occur, overlap and contain each other.
inline std::pair<std::vector<std::string>, std::string> FuzzSecretsAndText(std::string_view data) {
  std::vector<std::string> parts;
  if (data.empty()) return {parts, ""};
  const unsigned control = static_cast<unsigned char>(data[0]);
  std::string_view in = data.substr(1);
  size_t pos = 0;
  for (size_t k; (k = in.find('\0', pos)) != std::string_view::npos && parts.size() < 64; pos = k + 1)
    parts.emplace_back(in.substr(pos, k - pos));
  std::string text(in.substr(pos));
  if (!text.empty()) {
    uint32_t x = 0x9E3779B9u ^ control ^ uint32_t(data.size()) << 8;
    for (unsigned i = 0; i < control * 8; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift
      size_t start = x % text.size();
      size_t len = 1 + (x >> 16) % (control % 40 + 1);
      parts.push_back(text.substr(start, len));
    }
  }
  return {parts, text};
}

}  // namespace wendrel::runlog::testing
