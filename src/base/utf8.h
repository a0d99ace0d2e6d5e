// The one UTF-8 rune codec of the program, with Go's rules (unicode/utf8):
// a sequence is valid only in its shortest form, never encodes a surrogate
// (U+D800..U+DFFF) and never exceeds U+10FFFF. Decoding an invalid byte
// yields U+FFFD with a length of one, so a caller steps over exactly one
// byte, as Go's utf8.DecodeRuneInString, range loops, encoding/json and
// strings.ToValidUTF8 do. Encoding a rune that cannot be encoded writes
// U+FFFD. Inline: the JSON scanner calls these on its hot path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrel::base::utf8 {

// U+FFFD, what an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest valid rune.
inline constexpr char32_t kMaxRune = 0x10FFFF;
// Room that EncodeRune may need.
inline constexpr size_t kMaxRuneBytes = 4;

// The length of the valid sequence at `p` (1 to 4), reading no byte at or
// after `end` (p < end); 0 when the byte at `p` starts no valid sequence.
inline size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return 1;
  const auto n = static_cast<size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    // E0 would be overlong below A0; ED would be a surrogate from A0.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    // F0 would be overlong below 90; F4 would exceed U+10FFFF from 90.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// One decoded rune and the number of bytes it took.
struct Rune {
  char32_t rune;
  size_t size;
};

// Decodes the rune at the start of `s` (Go's utf8.DecodeRuneInString):
// (U+FFFD, 1) for an invalid byte, (U+FFFD, 0) for an empty text. A valid
// U+FFFD in the input decodes as (U+FFFD, 3).
inline Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (SequenceLength(p, p + s.size())) {
    case 1: return {p[0], 1};
    case 2: return {((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
    case 3: return {((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
    case 4:
      return {((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu), 4};
    default: return {kRuneError, 1};
  }
}

// True when the decoded rune stands for an invalid byte, not for a U+FFFD
// that was in the input.
inline bool IsInvalid(const Rune& r) { return r.rune == kRuneError && r.size == 1; }

// Writes `r` as UTF-8 at `out` (room for kMaxRuneBytes) and returns the
// number of bytes written. Surrogates and values above U+10FFFF are written
// as U+FFFD (Go's utf8.EncodeRune).
inline size_t EncodeRune(char* out, char32_t r) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Appends `r` as UTF-8 (U+FFFD for a rune that cannot be encoded).
inline void AppendRune(std::string& out, char32_t r) {
  char buf[kMaxRuneBytes];
  out.append(buf, EncodeRune(buf, r));
}

// True when all of `s` is valid UTF-8 (Go's utf8.ValidString).
inline bool Valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const size_t n = SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace wendrel::base::utf8
