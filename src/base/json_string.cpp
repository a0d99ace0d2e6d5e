// The string-literal scanner of the JSON parser: finds a literal's closing
// quote and decodes its text (escapes, surrogate pairs, invalid UTF-8
// replaced by U+FFFD) in blocks of 16 and 64 bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_parser.h"
#include "base/utf8.h"

namespace wendrel::base::json {

namespace {
// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Hex digit values; -1 for every other byte.
constexpr std::array<int8_t, 256> kHexVal = [] {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The byte each one-character escape stands for (0: not such an escape).
constexpr std::array<char, 256> kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Copies the 16 bytes at `p` to `o`.
inline void copyBlock(const char* p, char* o) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  std::memcpy(o, p, 16);
#endif
}

// The mask of the 64 bytes at `p` that do not stand for themselves inside
// a string (bit i for p[i]): control bytes, non-ASCII bytes, the quote and
// the backslash.
inline uint64_t specialMask64(const char* p) {
#if defined(__SSE2__)
  uint64_t m = 0;
  for (int b = 0; b < 4; ++b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sp))) << (16 * b);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    m |= static_cast<uint64_t>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return m;
#endif
}

// The mask of the 16 bytes at `p` that do not stand for themselves inside a
// string (bit i for p[i]).
inline unsigned specialMask16(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(sp));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return mask;
#endif
}

// The mask of the quotes among the 16 bytes at `p`.
inline unsigned quoteMask16(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(p[i] == '"') << i;
  return mask;
#endif
}

// Copies the 16 bytes at `p` to `o` and returns the mask of those that do
// not stand for themselves (bit i for p[i]; 0 when all do).
inline unsigned copyPlain16(const char* p, char* o) {
#if defined(__SSE2__)
  // A signed "less than 0x20" flags both control bytes and every byte with
  // the high bit set.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
  const __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(sp));
#else
  std::memcpy(o, p, 16);
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(!kPlainByte[static_cast<unsigned char>(p[i])]) << i;
  return mask;
#endif
}

// The bits of the 64 bytes at p that equal c (bit i for p[i]).
inline uint64_t byteMask64(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i k = _mm_set1_epi8(c);
  uint64_t m = 0;
  for (int b = 0; b < 4; ++b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, k)))) << (16 * b);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == c) << i;
  return m;
#endif
}

// The index of the quote that closes a string whose text starts at `i`:
// the first quote not escaped by an odd run of backslashes; `n` when there
// is none. Sixty-four bytes at a time: the bytes escaped by a backslash are
// found with carries through runs of backslashes (odd runs starting on even
// and on odd positions separate by one subtraction), so the cost does not
// depend on how many escapes the text holds.
size_t findStringEnd(const char* s, size_t i, size_t n) {
  constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
  uint64_t nextEscaped = 0;  // 1 when the first byte of the next block is escaped
  while (n - i >= 64) {
    const uint64_t bs = byteMask64(s + i, '\\');
    const uint64_t q = byteMask64(s + i, '"');
    uint64_t escaped;
    if (bs == 0) {
      escaped = nextEscaped;
      nextEscaped = 0;
    } else {
      // Backslashes that start an escape (an escaped backslash does not).
      const uint64_t potential = bs & ~nextEscaped;
      const uint64_t maybeEscaped = potential << 1;
      const uint64_t codes = ((maybeEscaped | kOddBits) - potential) ^ kOddBits;
      escaped = codes ^ (bs | nextEscaped);
      const uint64_t escape = codes & bs;
      nextEscaped = escape >> 63;
    }
    const uint64_t closing = q & ~escaped;
    if (closing) return i + static_cast<size_t>(__builtin_ctzll(closing));
    i += 64;
  }
  for (bool esc = nextEscaped != 0; i < n; ++i) {
    if (esc) {
      esc = false;
    } else if (s[i] == '\\') {
      esc = true;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return n;
}

// The value of the escape "\uXXXX" at p, or -1 when the six bytes before
// `end` are not one.
[[gnu::always_inline]] inline int u4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  const int a = kHexVal[static_cast<unsigned char>(p[2])], b = kHexVal[static_cast<unsigned char>(p[3])],
            c = kHexVal[static_cast<unsigned char>(p[4])], d = kHexVal[static_cast<unsigned char>(p[5])];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Moves the first `written` bytes of `out` into a buffer of `size` bytes,
// zeroing the old one before it is freed.
[[gnu::noinline]] void growOutput(std::string& out, size_t written, size_t size) {
  std::string bigger(size, '\0');
  std::memcpy(bigger.data(), out.data(), written);
  WipeString(out);
  out.swap(bigger);
}

// Room past the end of a decoded text of sixteen bytes or more, so that
// whole blocks are copied up to its end. Shorter texts (keys) keep the
// string's inline buffer and are copied byte by byte.
constexpr size_t kBlockSlack = 16;

// Decodes the escape at p (*p is a backslash and p + 1 < pe, the closing
// quote not being escaped) to o. False on a syntax error, with its offset
// from `s` in errAt.
[[gnu::always_inline]] inline bool decodeEscape(const char*& p, char*& o, const char* pe, const char* s,
                                                size_t& errAt) {
  const auto e = static_cast<unsigned char>(p[1]);
  if (char r = kSimpleEscape[e]) {
    *o++ = r;
    p += 2;
    return true;
  }
  if (e != 'u') {
    errAt = static_cast<size_t>(p + 1 - s);
    return false;
  }
  const int r = u4(p, pe);
  if (r < 0) {
    const char* at = p + 2;  // the offending byte, for the offset
    while (at < pe && at < p + 6 && kHexVal[static_cast<unsigned char>(*at)] >= 0) ++at;
    errAt = static_cast<size_t>(at - s);
    return false;
  }
  p += 6;
  if (r < 0x80) {  // the common case: Go's escapes of <, > and &
    *o++ = static_cast<char>(r);
    return true;
  }
  if (r >= 0xD800 && r <= 0xDFFF) {
    const int r2 = u4(p, pe);
    if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
      p += 6;
      o += utf8::EncodeRune(o, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
    } else {
      o += utf8::EncodeRune(o, utf8::kRuneError);  // lone surrogate
    }
  } else {
    o += utf8::EncodeRune(o, static_cast<char32_t>(r));
  }
  return true;
}

// Decodes the text of a string literal, from p up to its closing quote at
// pe, into `out`, which the caller sized to `srcLen` bytes (the source
// length), plus kBlockSlack when that is sixteen or more. Whole blocks may
// be read up to inEnd. False on a syntax error, with its offset from `s` in
// errAt; `out` then holds a partial text.
bool decodeText(const char* s, const char* p, const char* const pe, const char* const inEnd, std::string& out,
                size_t srcLen, size_t& errAt) {
  // Decoded text is never longer than its source, except that each invalid
  // byte becomes the three bytes of U+FFFD. Invariant: (written) + (source
  // left) <= the room before `oend`, and for texts of sixteen bytes or more
  // kBlockSlack bytes more; only an invalid byte checks room.
  char* base = out.data();
  char* o = base;
  char* oend = base + out.size();
  // Decodes the byte at p that does not stand for itself (p < pe): an
  // escape, a UTF-8 sequence or an invalid byte. False on a syntax error.
  auto special = [&]() __attribute__((always_inline)) -> bool {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') return decodeEscape(p, o, pe, s, errAt);
    if (c < 0x20) {
      errAt = static_cast<size_t>(p - s);
      return false;
    }
    // Non-ASCII: copy a valid sequence, replace an invalid byte.
    const size_t len =
        utf8::SequenceLength(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(pe));
    if (len == 0) {
      // Room for U+FFFD, the rest of the source and the slack of block copies.
      if (static_cast<size_t>(oend - o) < 3 + static_cast<size_t>(pe - p - 1) + kBlockSlack) {
        const auto w = static_cast<size_t>(o - base);
        growOutput(out, w, w + 3 + static_cast<size_t>(pe - p) + srcLen + kBlockSlack);
        base = out.data();
        o = base + w;
        oend = base + out.size();
      }
      o += utf8::EncodeRune(o, utf8::kRuneError);
      ++p;
      return true;
    }
    for (size_t k = 0; k < len; ++k) o[k] = p[k];
    o += len;
    p += len;
    return true;
  };
  // Sixty-four bytes at a time while the block lies well inside the text:
  // the positions of the bytes that do not stand for themselves come from
  // one mask, and the runs between them are copied sixteen bytes at a time.
  // Invariant there: oend - o >= (pe - p) + kBlockSlack, so a copy running
  // up to fifteen bytes past its run stays in the buffer; the block reads
  // at most `kChunkRead` bytes from its start, all before the closing quote.
  constexpr ptrdiff_t kChunkRead = 64 + 16;
  while (pe - p >= kChunkRead) {
    const char* const chunk = p;
    uint64_t mask = specialMask64(chunk);
    // The bits are taken in order; one whose byte an escape or a sequence
    // already consumed (the quote of \", a continuation byte) is skipped.
    // Neither the next bit nor the next position waits for the decoding.
    for (; mask; mask &= mask - 1) {
      const char* const at = chunk + __builtin_ctzll(mask);
      if (at < p) continue;
      // Runs are mostly shorter than a block: one copy without a test.
      copyBlock(p, o);
      for (ptrdiff_t k = 16; k < at - p; k += 16) copyBlock(p + k, o + k);
      o += at - p;
      p = at;
      if (!special()) return false;  // p < pe: an escape or a sequence ends before the quote
    }
    const char* const next = chunk + 64;
    if (next > p) {
      copyBlock(p, o);
      for (ptrdiff_t k = 16; k < next - p; k += 16) copyBlock(p + k, o + k);
      o += next - p;
      p = next;
    }
  }
  while (true) {
    if (inEnd - p >= 16 && oend - o >= 16) {
      // Sixteen bytes copied whole; the output moves on to the first that
      // does not stand for itself (bytes copied past it are overwritten by
      // what follows or cleared at the end). The closing quote is one of
      // those, so a block never moves past it.
      const unsigned mask = copyPlain16(p, o);
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      o += k;
    } else {
      // Near the end of the input or of the output: byte by byte.
      while (p < pe && kPlainByte[static_cast<unsigned char>(*p)]) *o++ = *p++;
    }
    if (p >= pe) break;
    if (!special()) return false;
  }
  // Block copies may have left source bytes just past the text: clear them
  // before the string is cut to its length.
  std::memset(o, 0, std::min<size_t>(16, static_cast<size_t>(oend - o)));
  out.resize(static_cast<size_t>(o - base));
  return true;
}

}  // namespace

Error Parser::parseString(std::string& out) {
  // s_[pos_] == '"'
  const char* s = s_.data();
  const size_t n = s_.size();
  const size_t start = pos_;
  // Find the closing quote first, so the output is sized once: a secret
  // string then leaves no freed partial copy behind. The first quote closes
  // the string unless a backslash precedes it.
  size_t end = n;
  const void* q = nullptr;
  if (n - start - 1 >= 16) {
    // Short strings (keys) without a call: when the first sixteen bytes
    // hold the closing quote and nothing before it needs decoding, the text
    // is copied as it is.
    const char* const t = s + start + 1;
    const unsigned sp = specialMask16(t);
    const unsigned quotes = quoteMask16(t);
    if (quotes) {
      const auto len = static_cast<unsigned>(__builtin_ctz(quotes));
      if ((sp & ((1u << len) - 1)) == 0) {
        out.assign(t, len);
        pos_ = start + 1 + len + 1;
        return {};
      }
      q = t + len;
    }
  }
  if (!q) q = std::memchr(s + start + 1, '"', n - start - 1);
  if (q) {
    end = static_cast<size_t>(static_cast<const char*>(q) - s);
    if (s[end - 1] == '\\') end = findStringEnd(s, start + 1, n);
  }
  if (end >= n) return syntax(n);
  const size_t srcLen = end - start - 1;
  out.resize(srcLen >= 16 ? srcLen + kBlockSlack : srcLen);
  size_t errAt = 0;
  if (!decodeText(s, s + start + 1, s + end, s + n, out, srcLen, errAt)) return syntax(errAt);
  pos_ = end + 1;
  return {};
}

}  // namespace wendrel::base::json
