/*
 * Turns bytes into Base64 text and back, with one encoder and one decoder for all four variants:
 * two predicates split a variant into its alphabet and its padding. The encoder cuts each three
 * bytes into four 6-bit indexes and treats the last one or two bytes apart. The decoder looks
 * characters up in reverse tables built at compile time. It switches between a fast loop over
 * clean groups of four and a slower reader for line breaks, padding and errors, which returns to
 * the fast loop after a full quantum.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace wendrel::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(Base64 enc) { return enc == Base64::URL || enc == Base64::RawURL; }
bool isPadded(Base64 enc) { return enc == Base64::Std || enc == Base64::URL; }

using DecodeMap = std::array<uint8_t, 256>;
// Digits run from 0 to 63, so this value cannot be one. Zero would not do as the marker, since it
// is the digit of 'A'.
constexpr uint8_t kInvalid = 0xFF;

constexpr DecodeMap makeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdMap = makeMap(kStdAlphabet);
constexpr DecodeMap kURLMap = makeMap(kURLAlphabet);

Error corrupt(size_t at) { return New(fmt::format("illegal base64 data at input byte {}", at)); }

bool isNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 enc) {
  const std::string_view alphabet = isURL(enc) ? kURLAlphabet : kStdAlphabet;
  const bool pad = isPadded(enc);
  std::string out;
  // Rounds up to whole quanta: 5 bytes reserve (5 + 2) / 3 * 4 = 8 characters, exact with padding
  // and slightly more than raw text needs.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the step through unsigned char, a byte such as 0xFB could be sign-extended and its
  // high bits would spoil the neighbours it is ORed with.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The absent bytes count as zero bits: a lone "f" gives 25 and 32, so "Zg", then "==" if padded.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) out += alphabet[v >> 6 & 0x3F];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Decodes quantum by quantum as Go's decodeQuantum does, so that every error
// offset is the one Go reports.
Result<std::string> Base64Decode(std::string_view src, Base64 enc) {
  const DecodeMap& map = isURL(enc) ? kURLMap : kStdMap;
  const bool padded = isPadded(enc);
  // An upper bound, cut to `o` at the end; the extra 3 leave room for a last, partial quantum.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  size_t o = 0;
  size_t si = 0;
  while (si < src.size()) {
    // Whole quanta of four valid characters (almost all of them) four at a
    // time; anything else (a line break, padding, an invalid character)
    // goes through the quantum reader below.
    while (src.size() - si >= 4) {
      const uint8_t a = map[static_cast<unsigned char>(src[si])], b = map[static_cast<unsigned char>(src[si + 1])],
                    c = map[static_cast<unsigned char>(src[si + 2])], d = map[static_cast<unsigned char>(src[si + 3])];
      // Nothing has been consumed yet, so the quantum reader starts again at the same character.
      if (a == kInvalid || b == kInvalid || c == kInvalid || d == kInvalid) break;
      const uint32_t val = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
      out[o] = static_cast<char>(val >> 16);
      out[o + 1] = static_cast<char>(val >> 8 & 0xFF);
      out[o + 2] = static_cast<char>(val & 0xFF);
      o += 3;
      si += 4;
    }
    if (si == src.size()) break;
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Only line breaks, if anything, followed the last quantum, so the input ended cleanly.
        if (j == 0) {
          out.resize(o);
          return out;
        }
        // One digit holds 6 bits, too few for a byte, and padded text may not stop inside a
        // quantum. For "aGVsbG8" that is 7 - 3 = 4.
        if (j == 1 || padded) return corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // At j == 0 this wraps to the largest size_t and the loop's ++j brings it back to 0, which
        // is well defined for unsigned types.
        --j;
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      // Padding: the quantum ends here.
      switch (j) {
        case 0:
        case 1:
          return corrupt(si - 1);
        case 2:
          // "==" is expected; the first "=" is read already.
          while (si < src.size() && isNewline(src[si])) ++si;
          if (si == src.size()) return corrupt(src.size());
          // Names the character before the unexpected one: in "Zg=x" that is the "=" at 2.
          if (src[si] != '=') return corrupt(si - 1);
          ++si;
          break;
        default:
          break;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // data after the padding
      // j digits came before the padding and yield j - 1 bytes: 2 give one, 3 give two.
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    out[o++] = static_cast<char>(val >> 16);
    if (dlen >= 3) out[o++] = static_cast<char>(val >> 8 & 0xFF);
    if (dlen == 4) out[o++] = static_cast<char>(val & 0xFF);
    if (end) break;
  }
  out.resize(o);
  return out;
}

}  // namespace wendrel::base
